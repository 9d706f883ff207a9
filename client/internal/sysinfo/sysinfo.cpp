/*
 * Reads the host name and derives the connection kind from what the kernel reports. The interface
 * list is built in two passes, names from if_nameindex and then flags and address counts from
 * getifaddrs, joined by name; the rule walks that list in order and consults sysfs for the first
 * interface that qualifies.
 */
#include "client/internal/sysinfo/sysinfo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace client::sysinfo {

std::string Hostname() {
  char name[256] = "";
  // The last byte is kept back and stays zero, so a name cut to fit still ends.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

platform::Result<std::vector<Interface>> ListInterfaces() {
  struct if_nameindex* index = if_nameindex();
  if (index == nullptr) return platform::Error::FromErrno(errno, "list interfaces");
  std::vector<Interface> interfaces;
  for (struct if_nameindex* i = index; i->if_index != 0; ++i) interfaces.push_back(Interface{i->if_name});
  if_freenameindex(index);

  std::map<std::string, size_t> addresses;
  std::map<std::string, unsigned> flags;
  struct ifaddrs* list = nullptr;
  // If this fails, the names are still returned, but all stay down and the kind becomes "unknown".
  if (getifaddrs(&list) == 0) {
    for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface can have several entries, one per address; flags are taken even from those
      // without an IP address.
      flags[a->ifa_name] = a->ifa_flags;
      if (a->ifa_addr != nullptr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6)) {
        ++addresses[a->ifa_name];
      }
    }
    freeifaddrs(list);
  }
  for (Interface& i : interfaces) {
    auto f = flags.find(i.name);
    if (f == flags.end()) continue;  // An interface that vanished meanwhile is skipped as down.
    i.up = (f->second & IFF_UP) != 0;
    i.loopback = (f->second & IFF_LOOPBACK) != 0;
    i.addresses = addresses[i.name];
  }
  return interfaces;
}

std::string primaryConnectionType(const platform::Result<std::vector<Interface>>& interfaces,
                                  const std::string& sysfs_net) {
  if (!interfaces.ok()) return "unknown";
  for (const Interface& i : *interfaces) {
    if (!i.up || i.loopback || i.addresses == 0) continue;
    struct stat st;
    // lstat does not follow links, so a dangling "wireless" link counts too.
    return lstat((sysfs_net + "/" + i.name + "/wireless").c_str(), &st) == 0 ? "wifi" : "ethernet";
  }
  return "unknown";
}

std::string PrimaryConnectionType() { return primaryConnectionType(ListInterfaces()); }

}  // namespace client::sysinfo
