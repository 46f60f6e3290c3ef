#pragma once
// The connections of a pooled client wait on their server no longer than the
// operation that holds the client may: libmongoc bounds a connection's reads
// and writes only by the location's socket time-out (minutes by default), and
// nothing ends them when a request is cancelled. Each connection the client
// makes is wrapped so that every read and write of a command ends at the
// holder's deadline, a read also soon after the holder is cancelled or the
// client's monitor finds the server unreachable. Making a connection is
// bounded by the location's connect time-out (10 seconds by default): the
// connect itself, libmongoc's, wholly; the handshake after it (hello and
// authentication) also by the holder, but only after a second, since
// libmongoc takes a handshake that fails for an unreachable server and a
// request that ends just then must not make every other wait for it.
#include <mongoc/mongoc.h>

#include "util/context.h"

namespace fendal::mongo {

// The operation holding a pooled client, as its connections see it.
struct ClientHolder {
  mongoc_client_t* client = nullptr;
  // The holder's context; one that is never done between holders.
  Context ctx;
};

// Makes every connection the holder's client opens from now on obey the
// holder's context. `holder` must outlive the client.
void BindConnections(ClientHolder* holder);

// How often a read waiting for its server looks at the holder's cancellation.
inline constexpr int kCancellationCheckMs = 50;

}  // namespace fendal::mongo
