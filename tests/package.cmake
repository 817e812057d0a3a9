# Makes the Debian packages from a fresh Release configuration of the tree, installs them into a
# scratch root with dpkg --root, and builds and runs the installed-package consumer against that root (CMake and
# pkg-config). Needs dpkg-deb and help2man, which `./run test` installs.
find_program(KVNETLIB_DPKG_DEB dpkg-deb)
find_program(KVNETLIB_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KVNETLIB_DPKG_DEB AND KVNETLIB_DPKG_SHLIBDEPS AND KVNETLIB_HELP2MAN)
    add_test(NAME DebianPackages.InstallIntoScratchRootAndServeAConsumer
        COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/debian_packages
            -DCXX=${CMAKE_CXX_COMPILER}
            -DVERSION=${PROJECT_VERSION}
            -DSOVERSION=${PROJECT_VERSION_MAJOR}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/package/check.cmake)
    # A build of its own: counted as four of ctest's slots so that the suite's timing-sensitive
    # tests do not starve beside it.
    set_tests_properties(DebianPackages.InstallIntoScratchRootAndServeAConsumer PROPERTIES
        TIMEOUT 600 PROCESSORS 4)
else()
    message(STATUS "dpkg-deb, dpkg-shlibdeps or help2man missing: the Debian package test is left out")
endif()
