#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace client::sysinfo {

// The host name the kernel reports; empty when it cannot be read.
std::string Hostname();

// "wifi", "ethernet" or "unknown": the kind of the first interface, in the
// kernel's order, that is up, is not loopback and has an address.
std::string PrimaryConnectionType();

// One network interface as the rule sees it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  size_t addresses = 0;  // IPv4 and IPv6 addresses.
};

// The host's interfaces in the kernel's order (by index).
platform::Result<std::vector<Interface>> ListInterfaces();

// The rule behind PrimaryConnectionType: the first interface that is up, not
// loopback and has an address is "wifi" when <sysfs_net>/<name>/wireless
// exists (any kind of entry), else "ethernet"; "unknown" when none qualifies
// or the list could not be read.
std::string primaryConnectionType(const platform::Result<std::vector<Interface>>& interfaces,
                                  const std::string& sysfs_net = "/sys/class/net");

}  // namespace client::sysinfo
