// Writes the methods of the Store service as lists, one per shape, in the
// order of the service table, from the service's descriptor: what serves the
// methods (the handlers' declarations, the calls the front serves itself,
// gRPC's own server) is made from them, so a method added to the schema is
// declared everywhere or the build fails where its handler is missing. Run by
// the build: store_methods_gen <header>.
#include <google/protobuf/descriptor.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fendal/store/v1/store_service.pb.h"
#include "util/write_if_changed.h"

namespace {

// One list: `#define NAME(X) X(First) X(Second) ...`.
void List(std::ostringstream& o, const std::string& name, const std::vector<std::string>& methods) {
  o << "#define " << name << "(X)";
  for (const std::string& m : methods) o << " \\\n  X(" << m << ")";
  o << "\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: store_methods_gen <header>\n";
    return 2;
  }
  const google::protobuf::ServiceDescriptor* service =
      fendal::store::v1::NoopRequest::descriptor()->file()->FindServiceByName("Store");
  if (!service) {
    std::cerr << "store_methods_gen: the schema has no Store service\n";
    return 1;
  }
  std::vector<std::string> unary, server_streams, client_streams;
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = service->method(i);
    if (m->client_streaming() && m->server_streaming()) {
      std::cerr << "store_methods_gen: " << m->name() << " streams both ways, which no handler shape serves\n";
      return 1;
    }
    (m->client_streaming() ? client_streams : m->server_streaming() ? server_streams : unary).push_back(m->name());
  }
  std::ostringstream o;
  o << "#pragma once\n"
    << "// Made by store_methods_gen from the Store service's descriptor: its methods\n"
    << "// by shape, in the order of the service table.\n\n"
    << "#define FENDAL_STORE_METHOD_PATH(M) \"/" << service->full_name() << "/\" #M\n\n";
  List(o, "FENDAL_STORE_UNARY_METHODS", unary);
  List(o, "FENDAL_STORE_SERVER_STREAMS", server_streams);
  List(o, "FENDAL_STORE_CLIENT_STREAMS", client_streams);
  if (!fendal::WriteIfChanged(argv[1], o.str())) {
    std::cerr << "store_methods_gen: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
