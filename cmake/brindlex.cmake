# Boost.Beast before its fix uses std::aligned_storage, which C++23's standard library deprecates
# (libstdc++ 14): templates instantiated from our code would warn inside Boost's headers.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++23 -Werror=deprecated-declarations")
check_cxx_source_compiles("#include <type_traits>
std::aligned_storage<8, 8>::type storage;
int main() { return 0; }" BRINDLEX_ALIGNED_STORAGE_USABLE)
unset(CMAKE_REQUIRED_FLAGS)
set(brindlex_warning_prelude "")
if(NOT BRINDLEX_ALIGNED_STORAGE_USABLE AND Boost_INCLUDE_DIRS)
  find_file(brindlex_beast_traits boost/beast/core/detail/type_traits.hpp PATHS ${Boost_INCLUDE_DIRS} NO_DEFAULT_PATH)
  if(brindlex_beast_traits)
    file(STRINGS ${brindlex_beast_traits} beast_aligned_storage REGEX "std::aligned_storage")
    if(beast_aligned_storage)
      set(brindlex_warning_prelude ${PROJECT_SOURCE_DIR}/cmake/beast_aligned_storage.hpp)
    endif()
  endif()
endif()

function(brindlex_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(brindlex_warning_prelude)
    target_compile_options(${target} PRIVATE -include ${brindlex_warning_prelude})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's coroutine frames use a sized operator delete that g++ 12 wrongly flags.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(BRINDLEX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# brindlex_library(name PUBLIC deps...): a static library of every .cpp under src/<name>.
function(brindlex_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(sources)
    add_library(brindlex_${name} STATIC ${sources})
    target_include_directories(brindlex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(brindlex_${name} ${ARGN})
    brindlex_warnings(brindlex_${name})
  else()
    add_library(brindlex_${name} INTERFACE)
    target_include_directories(brindlex_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    list(TRANSFORM ARGN REPLACE "^PUBLIC$" "INTERFACE")
    target_link_libraries(brindlex_${name} ${ARGN})
  endif()
endfunction()

# brindlex_test(name): one test binary of every .cpp under tests/<name>.
function(brindlex_test name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE brindlex_${name} brindlex_test_support GTest::gmock GTest::gtest_main)
  brindlex_warnings(${name}_tests)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "BRINDLEX_BUILD_DIR=${PROJECT_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "BRINDLEX_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}"
               FIXTURES_REQUIRED brindlex_testhost
               TIMEOUT 600)
endfunction()
