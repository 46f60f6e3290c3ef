#pragma once
// Short names for the generated schema in the conversion headers.
#include <google/protobuf/repeated_ptr_field.h>

namespace fendal::store::v1 {}

namespace fendal::serde {

namespace pb = ::fendal::store::v1;

// A list of messages as the responses carry it.
template <class M>
using PBList = google::protobuf::RepeatedPtrField<M>;

}  // namespace fendal::serde
