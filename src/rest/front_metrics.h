#pragma once
// What the front does, as metrics read at each scrape (Front::GetStats):
// front_conn_open_current, front_conn_max_current, front_conn_total {protocol},
// front_conn_refused_total, front_conn_evicted_total,
// front_conn_timed_out_total, front_conn_calmed_total,
// front_http_requests_current, front_grpc_calls_total,
// front_grpc_direct_calls_total, front_loops_lent_total,
// front_loops_handed_on_total, front_loops_watched_total,
// front_calls_current {kind}, front_calls_waiting_current {kind},
// front_calls_refused_total {kind}, front_calls_timed_out_total {kind},
// front_calls_held_back_current, front_streams_open_current,
// front_streams_refused_total, front_buffered_bytes_current,
// front_buffers_refused_total, front_threads_current and
// front_threads_idle_current.
#include <prometheus/collectable.h>

#include <memory>

#include "net/front.h"

namespace fendal::rest {

// The front must outlive the collector's registration.
std::shared_ptr<prometheus::Collectable> NewFrontStatsCollector(const net::Front* front);

}  // namespace fendal::rest
