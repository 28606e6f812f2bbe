#include "http/per_thread.hpp"

#include "http/request_parser.hpp"

namespace http::per_thread {

owned_objects::owned_objects() = default;
owned_objects::~owned_objects() = default;

}  // namespace http::per_thread
