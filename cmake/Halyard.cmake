# halyard_package(NAME <lib> [DEPS <libs...>] [SYSTEM <libs...>])
#
# Builds every *.cc below the calling folder (tests, benchmarks, fuzz targets and helper
# programs excluded) into one static library, and every *_test.cc below it into one GoogleTest
# program of the package (<folder>_tests) whose tests are registered with CTest one by one.
function(halyard_package)
  cmake_parse_arguments(PKG "" "NAME" "DEPS;SYSTEM" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.c)
  list(FILTER sources EXCLUDE REGEX "(_test|_bench|_fuzz|_probe)\\.cc$")
  list(FILTER sources EXCLUDE REGEX "/(testdata|tests|probes)/")
  if(sources)
    halyard_batches(sources ${PKG_NAME} ${HALYARD_BATCH} ${sources})
    add_library(${PKG_NAME} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${PKG_NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${PKG_NAME} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${PKG_NAME} ${scope} ${PKG_DEPS} ${PKG_SYSTEM} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY HALYARD_PACKAGES ${PKG_NAME})

  if(HALYARD_FUZZ)
    file(GLOB_RECURSE fuzzers CONFIGURE_DEPENDS ${dir}/*_fuzz.cc)
    foreach(fuzz_source IN LISTS fuzzers)
      get_filename_component(fuzz_name ${fuzz_source} NAME_WE)
      add_executable(${fuzz_name} ${fuzz_source})
      target_compile_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${fuzz_name} PRIVATE ${PKG_NAME})
      add_dependencies(fuzz_targets ${fuzz_name})
      set_property(GLOBAL APPEND PROPERTY HALYARD_FUZZERS ${fuzz_name})
    endforeach()
  endif()

  if(HALYARD_TESTS)
    # One GoogleTest program per package: every *_test.cc below the folder links into
    # <folder>_tests once, instead of one program (and one link) per file. The per-file names
    # stay as utility targets the program depends on, so add_dependencies(<folder>_<file> tool)
    # still builds a helper program before the tests that run it.
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
    if(tests)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
      string(REPLACE "/" "_" rel ${rel})
      set(target ${rel}_tests)
      halyard_batches(batches ${target} ${HALYARD_TEST_BATCH} ${tests})
      add_executable(${target} ${batches})
      target_link_libraries(${target} PRIVATE ${PKG_NAME} halyard_test_support halyard_alloc
                                              GTest::gtest GTest::gtest_main)
      halyard_test_program(${target})
      foreach(test_source IN LISTS tests)
        get_filename_component(test_name ${test_source} NAME_WE)
        add_custom_target(${rel}_${test_name})
        add_dependencies(${target} ${rel}_${test_name})
      endforeach()
      # Runs record the stores they lock in the user's state folder: the tests keep theirs beside
      # the build tree (internal/CMakeLists.txt makes the folder), not in the home folder of
      # whoever runs them.
      gtest_discover_tests(${target} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} DISCOVERY_TIMEOUT 60
                           PROPERTIES LABELS ${target} ENVIRONMENT
                           "HALYARD_TEST_STATE_HOME=${PROJECT_BINARY_DIR}-test-state")
    endif()
  endif()
endfunction()

# halyard_batches(<out-var> <target> <size> <sources...>): the files that compile the sources of
# one library or program. A source file compiles little of its own: most of its time goes to the
# headers (the standard library, the runtime, JSON, GoogleTest) and the templates they
# instantiate, so the C++ files are compiled <size> at a time, each batch one generated file that
# includes them (by their path below the source tree, so the batch reads the same in every
# checkout and a compiler cache serves it across checkouts). The files of one target therefore keep
# their file-local names apart from each other's. C files, generated files and files with the
# source property HALYARD_ALONE (one that defines a macro for the headers it includes) compile alone.
#
# Measured on the sanitizer tree: six library files compile in half the time of the files alone,
# twelve no faster than two batches of six; twelve test files, which share GoogleTest and the
# fixtures, take three quarters of the time of two batches of six.
set(HALYARD_BATCH 6 CACHE STRING "Library and program files compiled together in one translation unit (1: each alone)")
set(HALYARD_TEST_BATCH 12 CACHE STRING "Test files compiled together in one translation unit (1: each alone)")
function(halyard_batches out target size)
  set(alone)
  set(sources)
  foreach(source IN LISTS ARGN)
    get_source_file_property(own_unit ${source} HALYARD_ALONE)
    if(source MATCHES "\\.cc$" AND source MATCHES "^${PROJECT_SOURCE_DIR}/" AND NOT own_unit)
      list(APPEND sources ${source})
    else()
      list(APPEND alone ${source})
    endif()
  endforeach()
  list(SORT sources)
  if(size LESS_EQUAL 1)
    set(${out} ${sources} ${alone} PARENT_SCOPE)
    return()
  endif()
  set(batches)
  set(content "")
  set(count 0)
  set(index 0)
  list(LENGTH sources total)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR total "${total} - 1")
    if(count EQUAL size OR total EQUAL 0)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${index}.cc)
      file(GENERATE OUTPUT ${batch} CONTENT "// Files compiled together (cmake/Halyard.cmake).\n${content}")
      # A type in a file's anonymous namespace is, to g++, one from an included file.
      set_source_files_properties(${batch} PROPERTIES
        COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
      list(APPEND batches ${batch})
      set(content "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${batches} ${alone} PARENT_SCOPE)
endfunction()

# halyard_program(NAME <exe> SOURCES <files...> DEPS <libs...>): a helper executable used by tests.
function(halyard_program)
  cmake_parse_arguments(PRG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${PRG_NAME} ${PRG_SOURCES})
  target_link_libraries(${PRG_NAME} PRIVATE ${PRG_DEPS})
endfunction()

# Tests find the source tree, the build tree and the programs through testing/test_paths.h, whose
# values come from one file generated into the build tree: test objects hold no absolute path, so
# ccache (with base_dir at the checkout) reuses them across checkouts of the same commit.
function(halyard_test_paths target)
  target_compile_options(${target} PRIVATE -include testing/test_paths.h)
  target_link_libraries(${target} PRIVATE halyard_test_paths)
endfunction()

# halyard_test_program(<target>): a GoogleTest program. Under the sanitizers its own files compile
# at -O0: g++ takes nearly three times as long to instrument a test file at -O1 (test bodies are
# long and full of temporaries), the checks at -O0 are the same, and the code under test keeps the
# tree's flags in its libraries and programs. In an optimized tree they compile at -O1, which takes
# two thirds of the time of -O3 for the same tests: the program under test keeps the tree's flags.
function(halyard_test_program target)
  halyard_test_paths(${target})
  if(HALYARD_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  else()
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
  endif()
endfunction()

function(halyard_test_paths_library)
  set(paths_source ${PROJECT_BINARY_DIR}/generated/test_paths.cc)
  file(GENERATE OUTPUT ${paths_source} CONTENT "\
#include \"testing/test_paths.h\"

namespace testing_support {

const char* source_dir() { return \"${PROJECT_SOURCE_DIR}\"; }
const char* binary_dir() { return \"${PROJECT_BINARY_DIR}\"; }
const char* halyard_program() { return \"$<TARGET_FILE:halyard>\"; }
const char* sandbox_program() { return \"$<TARGET_FILE:halyard-sandbox>\"; }
const char* contain_program() { return \"$<TARGET_FILE:halyard-contain>\"; }
const char* launch_probe_program() { return \"$<TARGET_FILE:launch_probe>\"; }
const char* refuse_calls_program() { return \"${PROJECT_BINARY_DIR}/tests/refuse_calls\"; }

}  // namespace testing_support
")
  add_library(halyard_test_paths STATIC ${paths_source})
  target_include_directories(halyard_test_paths PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# halyard_embed_text(TARGET <lib> INPUT <file> NAMESPACE <ns> SYMBOL <name>): compiles the file's
# bytes into the library as <ns>::<name>_bytes and <ns>::<name>_size, so long fixed texts (prompts,
# built-in scripts) are edited as files and still ship inside the one executable.
function(halyard_embed_text)
  cmake_parse_arguments(EMB "" "TARGET;INPUT;NAMESPACE;SYMBOL" "" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${EMB_SYMBOL}.cc)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${EMB_INPUT} -DOUTPUT=${output} -DNAMESPACE=${EMB_NAMESPACE}
            -DSYMBOL=${EMB_SYMBOL} -P ${PROJECT_SOURCE_DIR}/prompt/embed_text.cmake
    DEPENDS ${EMB_INPUT} ${PROJECT_SOURCE_DIR}/prompt/embed_text.cmake
    COMMENT "Embedding ${EMB_INPUT}")
  target_sources(${EMB_TARGET} PRIVATE ${output})
endfunction()

# halyard_check_package_layers(): fails the configuration when the packages' dependencies form a
# cycle. Dependencies point one way: what two packages both need moves below both, so a lower
# layer never links a higher one.
function(halyard_check_package_layers)
  get_property(packages GLOBAL PROPERTY HALYARD_PACKAGES)
  foreach(package IN LISTS packages)
    _halyard_visit_package(${package} "" "${packages}")
  endforeach()
endfunction()

function(_halyard_visit_package package path packages)
  get_property(state GLOBAL PROPERTY HALYARD_LAYER_${package})
  if(state STREQUAL "done")
    return()
  endif()
  if(state STREQUAL "open")
    message(FATAL_ERROR "packages depend on each other: ${path} -> ${package}")
  endif()
  set_property(GLOBAL PROPERTY HALYARD_LAYER_${package} open)
  if(path)
    set(path "${path} -> ${package}")
  else()
    set(path "${package}")
  endif()
  get_target_property(deps ${package} INTERFACE_LINK_LIBRARIES)
  if(deps)
    foreach(dep IN LISTS deps)
      if(dep IN_LIST packages)
        _halyard_visit_package(${dep} "${path}" "${packages}")
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY HALYARD_LAYER_${package} done)
endfunction()

# halyard_programs_below(<dir> <out-var>): the executables defined in <dir> and the folders below it.
function(halyard_programs_below dir out)
  set(programs)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND programs ${target})
    endif()
  endforeach()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    halyard_programs_below(${folder} below)
    list(APPEND programs ${below})
  endforeach()
  set(${out} ${programs} PARENT_SCOPE)
endfunction()
