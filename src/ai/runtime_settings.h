// Where the local model runtime lives and listens, and the files that follow from it.
//
// The runtime is a private Ollama server that the program starts as a child on the loopback
// address. RuntimeSettings is computed afresh by every caller (runtime_settings) and never
// stored. Plain values; thread-compatible. runtime_settings reads the environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brackwen {

// The port the runtime listens on unless BRACKWEN_PORT names another.
inline constexpr uint16_t kDefaultRuntimePort = 47334;

struct RuntimeSettings {
  std::filesystem::path home;  // the application's data folder
  uint16_t port = kDefaultRuntimePort;

  // "http://127.0.0.1:{port}"; a request's URL is this followed by its path ("/api/tags").
  std::string base_url() const;
  // "models" in home: the application's model store, which the runtime is told to use.
  std::filesystem::path model_dir() const;
  // "ollama.pid" in home: the process id of the last runtime this application started.
  std::filesystem::path pid_file() const;
  // "ollama.log" in home: the runtime's standard output and error, emptied at every start.
  std::filesystem::path log_file() const;
};

// The settings over the data folder `home`. A given `port` is used as it is; without one,
// BRACKWEN_PORT gives it when its whole text is a decimal number from 0 to 65535 with at most
// one leading "+", else kDefaultRuntimePort.
RuntimeSettings runtime_settings(const std::filesystem::path& home,
                                 std::optional<uint16_t> port = std::nullopt);

}  // namespace brackwen
