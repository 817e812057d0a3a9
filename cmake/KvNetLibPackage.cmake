# Debian packages with CPack (`./run package`): the runtime library, the -dev package with the
# headers, CMake package, kvnetlib.pc and the documents of docs/, the tools with their man pages,
# and (with KVNETLIB_BUILD_DOCS) the API reference. Configure with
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
if(KVNETLIB_BUILD_DOCS)
    list(APPEND CPACK_COMPONENTS_ALL doc)
endif()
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
    "Headers, the CMake package KvNetLib::kvnetlib and kvnetlib.pc, with the README and the\n"
    "threading contract, wire formats, reliability and performance reports in\n"
    "/usr/share/doc/libkvnetlib-dev.")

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

set(CPACK_DEBIAN_DOC_PACKAGE_NAME libkvnetlib-doc)
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
string(CONCAT CPACK_COMPONENT_DOC_DESCRIPTION
    "KvNetLib API reference (MIT License)\n"
    "The reference of the public headers in HTML, with the README as its front page and the\n"
    "threading contract, wire formats, reliability and performance reports as its pages:\n"
    "/usr/share/doc/libkvnetlib-doc/html/index.html.")

# The README and the documents the headers point to, laid out as in the source tree so that
# their references (docs/threading.md, perf/case1.png) hold.
set(KVNETLIB_DEV_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_DEV_PACKAGE_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KVNETLIB_DEV_DOCDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${KVNETLIB_DEV_DOCDIR} COMPONENT dev
    FILES_MATCHING PATTERN "*.md" PATTERN "*.png")

# Each package carries the license as Debian expects it.
foreach(component ${CPACK_COMPONENTS_ALL})
    string(TOUPPER ${component} upper)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
        RENAME copyright COMPONENT ${component})
endforeach()

include(CPack)
