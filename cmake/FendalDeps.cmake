# Every third-party library the project links, found once and exposed as targets.
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
# The front makes its calls to the process's own gRPC server on gRPC's
# in-process channel through the core call API, whose completions run on the
# thread that completes them. libgrpc exports the channel's maker,
# grpc_inproc_channel_create, but declares it in no public header (the public
# grpc::Server::InProcessChannel hands out a C++ channel whose completions run
# on gRPC's own threads): src/net/call_channel.cpp declares it, and a gRPC that
# does not export it stops the build here rather than at the link.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LIBRARIES gRPC::grpc)
check_cxx_source_compiles([[
#include <grpc/grpc.h>
grpc_channel* grpc_inproc_channel_create(grpc_server* server, const grpc_channel_args* args, void* reserved);
int main() { return grpc_inproc_channel_create(nullptr, nullptr, nullptr) != nullptr; }
]] FENDAL_GRPC_EXPORTS_INPROC_CHANNEL)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT FENDAL_GRPC_EXPORTS_INPROC_CHANNEL)
  message(FATAL_ERROR "This gRPC (${gRPC_VERSION}) does not export grpc_inproc_channel_create, which the front "
                      "calls to reach gRPC's in-process channel (src/net/call_channel.cpp); build against a gRPC "
                      "that does, such as Debian 12's 1.51.")
endif()
find_package(mongoc-1.0 CONFIG REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc)

find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

if(FENDAL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(FENDAL_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
