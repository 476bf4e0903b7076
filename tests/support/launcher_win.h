#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace testsupport {

// One HTTP exchange through WinHTTP, without proxies, compression or certificate checks.
// Throws std::runtime_error when no reply arrives.
SandboxReply exchangeWin(const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string& body);

// A request to the sandbox launcher named by TAGMEND_TEST_LAUNCHER; its JSON reply. Throws
// std::runtime_error when the variable is unset or the launcher does not answer 200.
nlohmann::json callLauncher(const std::string& method, const std::string& path,
                            const std::string& body = "");

}  // namespace testsupport
