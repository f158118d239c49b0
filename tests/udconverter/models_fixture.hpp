// What the converter model suites share: a service with a recording clock
// and a working root of its own, calls by name with the serial number
// first, and the commands a simulator received since the last look.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "plvcore/service.hpp"
#include "service/service_runtime.hpp"
#include "sim/peers/tcp_sim.hpp"
#include "support/recording_clock.hpp"

namespace plvcore::testing {

using Cmds = std::vector<std::string>;
using SimState = std::map<std::string, std::string>;

class ModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  std::shared_ptr<CaptureSink> logs = makeCaptureSink();
  std::unique_ptr<PLVCoreService> service;
  std::filesystem::path root;
  std::string sn;

  // A service on a fresh working root; `tune` may set the runtime's makers.
  void makeService(const std::string& name, const std::function<void(ServiceRuntime&)>& tune = {}) {
    auto runtime = std::make_shared<ServiceRuntime>();
    runtime->device.clock = clock;
    if (tune) tune(*runtime);
    root = std::filesystem::path(::testing::TempDir()) / ("plv_models_" + name);
    std::filesystem::remove_all(root);
    service = std::make_unique<PLVCoreService>(Callable{}, std::nullopt, root.string(), runtime);
  }
  // Releases the service and its working root (a table row's end).
  virtual void close() {
    service.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
    root.clear();
  }
  void TearDown() override {
    close();
    removeSharedSink(logs->sink());
  }

  template <class D>
  D& dev() {
    auto d = std::dynamic_pointer_cast<D>(service->device(sn));
    if (!d) throw std::runtime_error("no device of that class made for " + sn);
    return *d;
  }
  Value call(const std::string& op, List args = {}, Dict kw = {}) {
    args.insert(args.begin(), Value(sn));
    return service->call(op, Args{std::move(args), std::move(kw)});
  }
  RetType rec(const std::string& op, List args = {}, Dict kw = {}) {
    Value v = call(op, std::move(args), std::move(kw));
    if (!v.isRecord()) throw std::runtime_error(op + " gave no record: " + v.repr());
    return v.asRecord();
  }
  static RetType forwardingError(const std::string& op) { return RetType(RetCode::ERROR, "Exception from calling: " + op); }
};

// The commands `sim` received since `mark`; moves the mark on.
inline Cmds sentSince(const TcpSim& sim, std::size_t& mark) {
  auto all = sim.commands();
  Cmds out(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
  mark = all.size();
  return out;
}

}  // namespace plvcore::testing
