#pragma once
// Record ids: 20 lower-case base-32 characters ("0"-"9", "a"-"v") encoding 12
// bytes: seconds since the Unix epoch (4, big-endian), machine id (3), process
// id (2) and a counter (3). Unique across threads and roughly time-ordered.
#include <array>
#include <cstdint>
#include <string>

namespace fendal {

std::string NewID();

namespace id_internal {
// The 12 raw bytes of a new id, and their text form.
std::array<uint8_t, 12> NewRawID();
std::string EncodeID(const std::array<uint8_t, 12>& raw);
}  // namespace id_internal

}  // namespace fendal
