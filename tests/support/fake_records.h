#pragma once
// Device and HAT records for the metrics-stream tests and the benchmarks: the
// in-memory fakes of the handler tests (the streams only look records up by id).
#include <string>

#include "model/inventory.h"
#include "support/memory_dao.h"

namespace fendal::metricstest {

using FakeDevicesDAO = fakes::FakeDevicesDAO;
using FakeHatsDAO = fakes::MemoryDAO<dao::HatsDAO>;

// A device with its HAT ("" for none).
inline model::Device DeviceWithHat(std::string id, std::string hat_id = "") {
  model::Device d;
  d.ID = std::move(id);
  d.HatID = std::move(hat_id);
  return d;
}

// A HAT of a type.
inline model::Hat HatOfType(std::string id, std::string hat_type_id) {
  model::Hat h;
  h.ID = std::move(id);
  h.HatTypeID = std::move(hat_type_id);
  return h;
}

}  // namespace fendal::metricstest
