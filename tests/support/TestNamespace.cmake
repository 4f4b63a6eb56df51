# The private namespaces of the tests and fuzzers (TestNamespace), built
# once. A checkout or build tree under /tmp stays visible in their private
# /tmp. Their /boot is a directory under test-boot of the build tree, whose
# file system holds user extended attributes where tmpfs may not.
add_library(testnamespace STATIC ${CMAKE_CURRENT_LIST_DIR}/TestNamespace.cpp)
target_include_directories(testnamespace PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(testnamespace PRIVATE
	OSTREL_TEST_BOOT_ROOT="${CMAKE_BINARY_DIR}/test-boot"
	OSTREL_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
	OSTREL_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
