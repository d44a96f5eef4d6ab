// Included ahead of every source where the standard library deprecates std::aligned_storage
// (C++23) and Boost.Beast still uses it (Boost 1.83): a system header's own use is no warning of
// ours. The header's include guard keeps its later includes from undoing this.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <boost/beast/core/detail/type_traits.hpp>
#pragma GCC diagnostic pop
