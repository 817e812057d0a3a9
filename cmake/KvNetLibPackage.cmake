# Debian packages with CPack (`./run package`): the runtime library, the -dev package with the
# headers, CMake package and kvnetlib.pc, and the tools with their man pages. Configure with
# -DCMAKE_INSTALL_PREFIX=/usr so that the library lands in Debian's multiarch directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvnetlib)
set(CPACK_PACKAGE_VENDOR "The KvNetLib authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Event-driven TCP and reliable-UDP networking library for C++17")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "KvNetLib maintainers <maintainers@kvnetlib.invalid>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies by Debian's own names, found from the binaries' shared libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkvnetlib${PROJECT_VERSION_MAJOR})
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "KvNetLib shared library (MIT License)\n"
    "Hosts for TCP with its own framing and reliable UDP over ENet, pooled "
    "reference-counted\n"
    "buffers, a typed little-endian byte stream with LZO blocks, sockets and a SOCKS 4 "
    "client.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkvnetlib-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libkvnetlib${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION
    "KvNetLib development files (MIT License)\n"
    "Headers, the CMake package KvNetLib::kvnetlib and kvnetlib.pc.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kvnetlib-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
    "KvNetLib tools: kvnet, kvlookupd and the kvwire Python peer (MIT License)\n"
    "kvnet serves, sends and answers name lookups for servers built on KvNetLib; kvlookupd "
    "is\n"
    "the name-lookup server for CKvSocketEx dns: addresses; kvwire.py speaks the wire from "
    "Python.")
# kvwire.py runs on Debian's python3; compressed blocks and reliable UDP need the bindings.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "python3, python3-lzo, python3-enet")

# Each package carries the license as Debian expects it.
foreach(component runtime dev tools)
    string(TOUPPER ${component} upper)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
        RENAME copyright COMPONENT ${component})
endforeach()

include(CPack)
