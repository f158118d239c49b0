// What the end-to-end suites share: a service over a working root whose
// only scanner aims at one LAN responder on loopback, and the record that a
// call by name gave.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "plvcore/service.hpp"
#include "service/service_runtime.hpp"
#include "sim/peers/lan_comm.hpp"

namespace plvcore::testing {

// The scan goes out from `ifaceIp`, an address of the test's own.
inline std::unique_ptr<PLVCoreService> loopbackService(const std::filesystem::path& root, const std::string& ifaceIp,
                                                       const std::string& scanIp, int scanPort) {
  auto runtime = std::make_shared<ServiceRuntime>();
  runtime->makeComm = [ifaceIp, scanIp, scanPort] { return loopbackLanComm(ifaceIp, scanIp, scanPort); };
  return std::make_unique<PLVCoreService>(Callable{}, std::nullopt, root.string(), runtime);
}

// The record a call by name gave; a failed expectation when it gave none.
inline RetType recordOf(const Value& v) {
  EXPECT_TRUE(v.isRecord()) << v.repr();
  return v.isRecord() ? v.asRecord() : RetType(RetCode::ERROR, "not a record");
}

}  // namespace plvcore::testing
