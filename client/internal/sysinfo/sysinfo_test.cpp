/*
 * Checks the connection rule twice, once on made-up interface lists with a temporary folder in
 * place of sysfs, and once on real interfaces in a separate network namespace. The host name is
 * compared with a direct gethostname call.
 */
#include "client/internal/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace client::sysinfo {
namespace {

TEST(ConnectionTypeTest, RuleTable) {
  testsupport::TempDir sysfs;
  std::filesystem::create_directories(sysfs.Join("wlan0/wireless"));
  std::filesystem::create_directories(sysfs.Join("eth0"));
  struct Case {
    const char* name;
    std::vector<Interface> interfaces;
    const char* want;
  };
  // Each interface gives its name, up, loopback and address count. Only wlan0 has a "wireless"
  // entry in the temporary folder, so ppp0, with no folder at all, comes out as "ethernet".
  const Case kCases[] = {
      {"only lo up", {{"lo", true, true, 1}}, "unknown"},
      {"lo and an up interface without addresses", {{"lo", true, true, 1}, {"eth0", true, false, 0}}, "unknown"},
      {"down interface skipped", {{"wlan0", false, false, 1}, {"eth0", true, false, 1}}, "ethernet"},
      {"wireless listed first wins", {{"wlan0", true, false, 2}, {"eth0", true, false, 1}}, "wifi"},
      {"no sysfs entry at all", {{"ppp0", true, false, 1}}, "ethernet"},
      {"nothing", {}, "unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(primaryConnectionType(c.interfaces, sysfs.path()), c.want);
  }
  EXPECT_EQ(primaryConnectionType(platform::Error::New("netlink"), sysfs.path()), "unknown");
}

// The real interface list, seen from a network namespace of the test's own.
TEST(ConnectionTypeTest, NetworkNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // Both stay empty until their step is reached, which tells a setup that failed from a wrong
  // answer.
  std::string only_lo, with_veth;
  std::thread inside([&] {
    // The namespace belongs to this thread alone; the commands it runs
    // inherit it.
    if (unshare(CLONE_NEWNET) != 0) return;
    if (std::system("ip link set lo up") != 0) return;
    only_lo = PrimaryConnectionType();
    if (std::system("ip link add zvt0 type veth peer name zvt1 && ip addr add 10.201.0.1/24 dev zvt0 && "
                    "ip link set zvt0 up") != 0) {
      return;
    }
    // Only zvt0 qualifies: its peer zvt1 is never set up and has no address.
    with_veth = PrimaryConnectionType();
  });
  // The thread writes the strings by reference, so they may be read only after this.
  inside.join();
  if (only_lo.empty()) GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(only_lo, "unknown");
  // If only the veth setup failed, with_veth is empty and the test fails here instead of being
  // skipped.
  EXPECT_EQ(with_veth, "ethernet");
}

TEST(HostnameTest, MatchesTheKernel) {
  char name[256] = "";
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_EQ(Hostname(), name);
}

}  // namespace
}  // namespace client::sysinfo
