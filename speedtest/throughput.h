#pragma once

// The download and upload tests of one server (or spread over several):
// request routines the throughput engine of the server's client runs, and
// the rates they leave on the record. Server::DownloadTestContext and its
// siblings run these.

#include <functional>

#include "platform/context.h"
#include "platform/error.h"
#include "speedtest/server.h"

namespace speedtest {

// The request routine a test hands to the engine: context, server, size
// index; the request's error.
using downloadFunc = std::function<platform::Error(const platform::Context& ctx, Server& s, int w)>;
using uploadFunc = std::function<platform::Error(const platform::Context& ctx, Server& s, int w)>;

// The tests with their request routine as a parameter (the server's own
// are downloadRequest and uploadRequest; tests pass routines of their own).
// They never fail: a failed test shows as a rate of -1 (or 0 when nothing
// was measured) in DLSpeed or ULSpeed, with TestDuration set.
platform::Error downloadTestContext(const platform::Context& ctx, Server& s, const downloadFunc& fn);
platform::Error uploadTestContext(const platform::Context& ctx, Server& s, const uploadFunc& fn);

// The tests spread over the available servers of `servers`, the rate stored
// in `self`'s record; "not found available servers" when none is available.
platform::Error MultiServerDownloadTest(const platform::Context& ctx, Server& self, const Servers& servers);
platform::Error MultiServerUploadTest(const platform::Context& ctx, Server& self, const Servers& servers);

// The request routines: one download of the image of size index `w` beside
// the server's URL, one upload of a generated body of size index `w`. They
// return the request's error. Only data counts: a download answered outside
// 2xx counts nothing, an upload answered outside 2xx or reset before its
// body went out whole takes its bytes back; both return an error marked
// ErrNotCounted. A request cut by `ctx` keeps what it moved.
platform::Error downloadRequest(const platform::Context& ctx, Server& s, int w);
platform::Error uploadRequest(const platform::Context& ctx, Server& s, int w);

}  // namespace speedtest
