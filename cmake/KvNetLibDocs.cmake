# The API reference (target kvnetlib_docs, `./run docs`) and its check in the test suite: a
# Doxygen warning fails both. The README is its front page and the documents of docs/ its pages.
# With KVNETLIB_BUILD_DOCS the reference is built with the rest and installed (component doc,
# the libkvnetlib-doc package).
set(KVNETLIB_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
set(KVNETLIB_DOCS_INPUT ${KVNETLIB_PUBLIC_HEADERS} ${KVNETLIB_DOC_PAGES})
string(REPLACE ";" " " KVNETLIB_DOCS_INPUT "${KVNETLIB_DOCS_INPUT}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)

set(KVNETLIB_DOCS_COMMAND ${CMAKE_COMMAND}
    -DDOXYGEN=${DOXYGEN_EXECUTABLE}
    -DDOXYFILE=${PROJECT_BINARY_DIR}/Doxyfile
    -DOUTPUT=${KVNETLIB_DOCS_OUTPUT}
    -P ${PROJECT_SOURCE_DIR}/cmake/check_doxygen.cmake)
if(KVNETLIB_BUILD_DOCS)
    set(KVNETLIB_DOCS_ALL ALL)
endif()
add_custom_target(kvnetlib_docs ${KVNETLIB_DOCS_ALL} COMMAND ${KVNETLIB_DOCS_COMMAND} VERBATIM
    DEPENDS ${KVNETLIB_PUBLIC_HEADERS} ${KVNETLIB_DOC_PAGES}
    COMMENT "API reference in ${KVNETLIB_DOCS_OUTPUT}/html")
if(KVNETLIB_BUILD_DOCS)
    install(DIRECTORY ${KVNETLIB_DOCS_OUTPUT}/html
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkvnetlib-doc COMPONENT doc)
endif()
if(KVNETLIB_BUILD_TESTS)
    add_test(NAME ApiReference.BuildsWithoutDoxygenWarnings COMMAND ${KVNETLIB_DOCS_COMMAND})
    set_tests_properties(ApiReference.BuildsWithoutDoxygenWarnings PROPERTIES
        TIMEOUT 300 RESOURCE_LOCK kvnetlib_docs)
endif()
