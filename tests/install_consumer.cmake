# Installs this build into a scratch prefix and builds a small program outside the tree against
# it, once through find_package(KvNetLib) and once through pkg-config; both must run. Also checks
# that the shared library exports the public names and none of the internal ones.
add_test(NAME InstalledPackage.ConsumerBuildsWithFindPackageAndPkgConfig
    COMMAND ${CMAKE_COMMAND}
        -DBUILD_DIR=${PROJECT_BINARY_DIR}
        -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/install_consumer
        -DCONSUMER_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}/install_consumer
        -DCXX=${CMAKE_CXX_COMPILER}
        -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
        -DSANITIZE=${KVNETLIB_SANITIZE}
        -DINTERNAL_LIBRARY=$<TARGET_FILE:kvnetlib_internal>
        -P ${CMAKE_CURRENT_SOURCE_DIR}/install_consumer/check.cmake)
set_tests_properties(InstalledPackage.ConsumerBuildsWithFindPackageAndPkgConfig PROPERTIES
    TIMEOUT 300 RESOURCE_LOCK install_consumer)

# The library-only static build with its package files, and the library under a consumer's
# add_subdirectory (which must need neither GoogleTest nor Google Benchmark).
foreach(case "static:InstalledPackage.StaticLibraryConsumerBuildsWithFindPackageAndPkgConfig"
             "subdirectory:Subdirectory.ConsumerBuildsLibraryWithoutTestsOrBenchmarks")
    string(REPLACE ":" ";" case "${case}")
    list(GET case 0 mode)
    list(GET case 1 name)
    add_test(NAME ${name}
        COMMAND ${CMAKE_COMMAND}
            -DMODE=${mode}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/library_only_${mode}
            -DCXX=${CMAKE_CXX_COMPILER}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/install_consumer/library_only.cmake)
    # Each builds the library itself: four of ctest's slots, so that the suite's
    # timing-sensitive tests do not starve beside it.
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 PROCESSORS 4)
endforeach()
