# The API reference (target kvnetlib_docs, `./run docs`) and its check in the test suite: a
# Doxygen warning about a public header fails both.
set(KVNETLIB_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
string(REPLACE ";" " " KVNETLIB_DOCS_INPUT "${KVNETLIB_PUBLIC_HEADERS}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)

set(KVNETLIB_DOCS_COMMAND ${CMAKE_COMMAND}
    -DDOXYGEN=${DOXYGEN_EXECUTABLE}
    -DDOXYFILE=${PROJECT_BINARY_DIR}/Doxyfile
    -DOUTPUT=${KVNETLIB_DOCS_OUTPUT}
    "-DHEADER_DIRS=${PROJECT_SOURCE_DIR}/kvnetlib/\;${KVNETLIB_GENERATED_INCLUDE_DIR}/"
    -P ${PROJECT_SOURCE_DIR}/cmake/check_doxygen.cmake)
add_custom_target(kvnetlib_docs COMMAND ${KVNETLIB_DOCS_COMMAND} VERBATIM
    COMMENT "API reference in ${KVNETLIB_DOCS_OUTPUT}/html")
if(KVNETLIB_BUILD_TESTS)
    add_test(NAME ApiReference.PublicHeadersBuildWithoutDoxygenWarnings
             COMMAND ${KVNETLIB_DOCS_COMMAND})
    set_tests_properties(ApiReference.PublicHeadersBuildWithoutDoxygenWarnings PROPERTIES
        TIMEOUT 300 RESOURCE_LOCK kvnetlib_docs)
endif()
