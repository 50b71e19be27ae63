/*
 * Builds one 16-thread pool, once even when first calls race.
 */
#include "core/blocking.hpp"

namespace orvi {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(16);
  return pool;
}

}  // namespace orvi
