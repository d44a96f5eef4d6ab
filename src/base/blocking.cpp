#include "base/blocking.hpp"

namespace brindlex {

boost::asio::thread_pool& blocking_pool() {
  // Generous: abandoned remote commands keep their thread until they end on the host.
  static boost::asio::thread_pool pool(128);
  return pool;
}

}  // namespace brindlex
