#pragma once
// In-memory device and HAT records for the metrics-stream tests and the
// benchmark: FindByID answers from the map (ErrNotFound otherwise); nothing
// else is called by the metrics streams.
#include <map>
#include <string>
#include <vector>

#include "dao/contracts.h"
#include "model/inventory.h"

namespace fendal::metricstest {

template <class Base>
class MapDAO : public Base {
 public:
  using T = typename Base::Record;
  using F = typename Base::Filter;
  std::map<std::string, T> records;
  Result<T> FindByID(const Context&, const std::string& id) override {
    auto it = records.find(id);
    if (it == records.end()) return dao::ErrNotFound;
    return it->second;
  }
  Error Create(const Context&, T&) override { return dao::ErrUnsupportedOperation; }
  Error DeleteSoftlyByID(const Context&, const std::string&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
  Result<std::vector<T>> FindAllWhere(const Context&, const F&, const dao::Projection&) override {
    return dao::ErrUnsupportedOperation;
  }
  Error Update(const Context&, T&) override { return dao::ErrUnsupportedOperation; }
};

class FakeDevicesDAO : public MapDAO<dao::DevicesDAO> {
 public:
  Result<model::Device> FindByAgentID(const Context&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
  Result<model::Device> FindByMacAddr(const Context&, const std::vector<std::string>&) override {
    return dao::ErrUnsupportedOperation;
  }
  Result<model::Device> FindByPlanIDAndReserve(const Context&, const std::string&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
  Result<model::Device> FindBySerialNumber(const Context&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
  Result<model::Device> Unreserve(const Context&, const std::string&) override { return dao::ErrUnsupportedOperation; }
  Error UpdateConfigID(const Context&, const std::string&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
};
using FakeHatsDAO = MapDAO<dao::HatsDAO>;

}  // namespace fendal::metricstest
