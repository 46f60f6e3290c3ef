// Read first by every C++ file of a ThreadSanitizer build that uses protobuf.
// Debian's libprotobuf is built without ThreadSanitizer, and protobuf's
// MapFieldBase has two more members when map_field.h is read with
// __SANITIZE_THREAD__ defined, so the library and the code compiled here would
// disagree on where a map field's members lie. Reading the header once
// without it, as the library was built, keeps both on one layout; its include
// guard makes every later #include of it a no-op.
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
