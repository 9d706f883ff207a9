/*
 * Pins the encoder's exact output bytes for a sparsely filled record, and the error for a number
 * JSON cannot hold.
 */
#include "client/internal/speedtest/result.h"

#include <gtest/gtest.h>

#include <cmath>

namespace client::speedtest {
namespace {

TEST(EncodeResultTest, ByteExact) {
  Result r;
  r.Ping = 12;
  r.Download = 93.51;
  // Expected back as 1e-7, which fixes the exponent form without zero padding.
  r.Upload = 1e-7;
  r.PacketLoss = 2.5;
  r.ISP = "A<B>&C";
  r.ServerName = "Berlin";
  r.ServerDistance = 3.25;
  r.MeasuredAt = "2026-05-01T08:00:00Z";
  auto json = EncodeResult(r);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"ping":12,"jitter":0,"min_latency":0,"max_latency":0,"download":93.51,"upload":1e-7,)"
            R"("packet_loss":2.5,"test_duration_ping":0,"test_duration_download":0,"test_duration_upload":0,)"
            R"("test_duration_total":0,"isp":"A\u003cB\u003e\u0026C","server_name":"Berlin",)"
            R"("server_distance":3.25,"status":"completed","speedtest_url":null,)"
            R"("measured_at":"2026-05-01T08:00:00Z"})");
  // Only this field changes, so the NaN alone causes the error.
  r.Download = std::nan("");
  EXPECT_EQ(EncodeResult(r).err().Message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace client::speedtest
