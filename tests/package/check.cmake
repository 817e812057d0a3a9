# Run by ctest with cmake -P; see tests/package.cmake for the arguments.
cmake_minimum_required(VERSION 3.20)

function(run_step what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    set(step_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_match what text pattern)
    if(NOT text MATCHES "${pattern}")
        message(FATAL_ERROR "${what}: '${text}' does not match '${pattern}'")
    endif()
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
set(build ${SCRATCH}/build)
set(root ${SCRATCH}/root)

# What `./run package` does: a Release build for /usr, then CPack.
run_step("configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_COMPILER=${CXX} -DKVNETLIB_BUILD_TESTS=OFF
    -DKVNETLIB_BUILD_BENCH=OFF -DKVNETLIB_BUILD_EXAMPLES=ON -DKVNETLIB_BUILD_DOCS=ON)
run_step("build" ${CMAKE_COMMAND} --build ${build} -j 4)
run_step("cpack" ${CMAKE_COMMAND} -E chdir ${build} cpack -G DEB)

set(runtime_name libkvnetlib${SOVERSION})
set(packages ${runtime_name} libkvnetlib-dev kvnetlib-tools libkvnetlib-doc)
set(debs "")
foreach(package ${packages})
    file(GLOB deb ${build}/packages/${package}_${VERSION}_*.deb)
    list(LENGTH deb count)
    if(NOT count EQUAL 1)
        message(FATAL_ERROR "expected one ${package} package, found '${deb}'")
    endif()
    list(APPEND debs ${deb})
    run_step("dpkg-deb -f ${package}" dpkg-deb -f ${deb} Depends)
    string(STRIP "${step_output}" depends_${package})
    run_step("dpkg-deb -f ${package}" dpkg-deb -f ${deb} Recommends)
    string(STRIP "${step_output}" recommends_${package})
endforeach()

# dpkg -i into the scratch root, with a package database of its own. That database knows none of
# the system's packages, so the dependencies are checked by name below instead.
foreach(dir info updates triggers)
    file(MAKE_DIRECTORY ${root}/var/lib/dpkg/${dir})
endforeach()
file(TOUCH ${root}/var/lib/dpkg/status ${root}/var/lib/dpkg/available)
run_step("dpkg --root -i" dpkg --root=${root} --force-not-root --force-depends
    --force-script-chrootless -i ${debs})
foreach(package ${packages})
    run_step("dpkg --root -s ${package}" dpkg --root=${root} -s ${package})
    expect_match("${package} status" "${step_output}" "Status: install ok installed")
    if(NOT EXISTS ${root}/usr/share/doc/${package}/copyright)
        message(FATAL_ERROR "${package} carries no copyright file")
    endif()
endforeach()

# Every file the build installs is in one of the packages (an install rule without a component
# lands in the tools package, but one for a component CPack does not know would be lost).
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${SCRATCH}/installed
    ${CMAKE_COMMAND} --install ${build} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install into DESTDIR failed (${rc})")
endif()
file(GLOB_RECURSE installed_files RELATIVE ${SCRATCH}/installed ${SCRATCH}/installed/*)
foreach(installed ${installed_files})
    if(NOT EXISTS ${root}/${installed} AND NOT IS_SYMLINK ${root}/${installed})
        message(FATAL_ERROR "/${installed} is installed by the build but in no package")
    endif()
endforeach()

# Dependencies by Debian's names: the runtime on the libraries it links, the -dev on the exact
# runtime, the tools (statically linked to the library) on ENet and LZO.
foreach(library libenet liblzo2 libinih libstdc)
    expect_match("${runtime_name} depends" "${depends_${runtime_name}}" "${library}")
endforeach()
expect_match("libkvnetlib-dev depends" "${depends_libkvnetlib-dev}"
    "${runtime_name} \\(= ${VERSION}\\)")
expect_match("kvnetlib-tools depends" "${depends_kvnetlib-tools}" "libenet.*liblzo2|liblzo2.*libenet")
if(EXISTS ${root}/usr/lib/python3/dist-packages/kvwire.py)
    expect_match("kvnetlib-tools recommends" "${recommends_kvnetlib-tools}" "python3")
endif()

# Files where Debian keeps them.
file(GLOB runtime_library ${root}/usr/lib/*/libkvnetlib.so.${SOVERSION})
file(GLOB dev_link ${root}/usr/lib/*/libkvnetlib.so)
file(GLOB pc_file ${root}/usr/lib/*/pkgconfig/kvnetlib.pc)
file(GLOB cmake_config ${root}/usr/lib/*/cmake/KvNetLib/KvNetLibConfig.cmake)
foreach(found runtime_library dev_link pc_file cmake_config)
    if(NOT ${found})
        message(FATAL_ERROR "${found} missing from the unpacked packages")
    endif()
endforeach()
foreach(path include/kvnetlib/kvnetlib.h include/kvnetlib/kvversion.h bin/kvnet bin/kvlookupd
             share/man/man1/kvnet.1.gz share/man/man1/kvlookupd.1.gz)
    if(NOT EXISTS ${root}/usr/${path})
        message(FATAL_ERROR "/usr/${path} missing from the unpacked packages")
    endif()
endforeach()
function(read_man_page name out)
    run_step("gzip -dc ${name}" gzip -dc ${root}/usr/share/man/man1/${name}.1.gz)
    set(${out} "${step_output}" PARENT_SCOPE)
endfunction()
read_man_page(kvnet page)
expect_match("kvnet.1" "${page}" "[.]TH KVNET .*KvNetLib ${VERSION}.*servers built on KvNetLib.*lookupd")

# Each man page names every option its program's --help gives, for kvnet command by command.
function(expect_options_in_page text help_command)
    execute_process(COMMAND ${help_command} OUTPUT_VARIABLE help RESULT_VARIABLE rc)
    string(REGEX MATCHALL "--[a-z][a-z-]*" options "${help}")
    list(REMOVE_DUPLICATES options)
    if(NOT rc EQUAL 0 OR options STREQUAL "")
        message(FATAL_ERROR "${help_command} gave no options (${rc})")
    endif()
    foreach(option IN LISTS options)
        string(REPLACE "-" "\\-" escaped "${option}")  # as roff writes it
        string(FIND "${text}" "${escaped}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "the man page of '${help_command}' does not mention ${option}")
        endif()
    endforeach()
endfunction()
foreach(command serve send lookupd)
    string(FIND "${page}" ".SS \"kvnet ${command}\"" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "kvnet.1 has no section for kvnet ${command}")
    endif()
    string(SUBSTRING "${page}" ${at} -1 section)
    string(FIND "${section}" ".fi" end)
    string(SUBSTRING "${section}" 0 ${end} section)
    expect_options_in_page("${section}" "${root}/usr/bin/kvnet;${command};--help")
endforeach()
read_man_page(kvlookupd lookupd_page)
expect_options_in_page("${lookupd_page}" "${root}/usr/bin/kvlookupd;--help")

# The documents beside the headers, and the reference: the README as its front page, the
# documents as its pages, no internal class.
foreach(path README.md docs/threading.md docs/wire.md docs/performance.md docs/reliability.md
             docs/perf/case1.png)
    if(NOT EXISTS ${root}/usr/share/doc/libkvnetlib-dev/${path})
        message(FATAL_ERROR "/usr/share/doc/libkvnetlib-dev/${path} missing from libkvnetlib-dev")
    endif()
endforeach()
set(reference ${root}/usr/share/doc/libkvnetlib-doc/html)
file(READ ${reference}/index.html front_page)
foreach(expected "A first server and client" "href=\"md_docs_threading.html\""
                 "href=\"md_docs_wire.html\"")
    string(FIND "${front_page}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the reference's front page has no '${expected}'")
    endif()
endforeach()
foreach(page md_docs_threading md_docs_wire md_docs_performance md_docs_reliability
             classCKvServer classCKvPacket classCFixedAlloc)
    if(NOT EXISTS ${reference}/${page}.html)
        message(FATAL_ERROR "${page}.html missing from libkvnetlib-doc")
    endif()
endforeach()
file(READ ${reference}/annotated.html class_list)
foreach(internal CNode CPlexBlock CKvStatBase)
    if(EXISTS ${reference}/struct${internal}.html OR class_list MATCHES ">${internal}<")
        message(FATAL_ERROR "the reference lists the internal ${internal}")
    endif()
endforeach()
run_step("dpkg-deb -f libkvnetlib-doc" dpkg-deb -f ${build}/packages/libkvnetlib-doc_${VERSION}_all.deb
    Architecture)
expect_match("libkvnetlib-doc architecture" "${step_output}" "^all")

run_step("kvnet --version" ${root}/usr/bin/kvnet --version)
expect_match("kvnet --version" "${step_output}" "^kvnet \\(KvNetLib\\) ${VERSION}\n$")

# The consumer against the root, through find_package and through pkg-config.
get_filename_component(libdir ${runtime_library} DIRECTORY)
set(consumer ${SOURCE_DIR}/tests/install_consumer)
run_step("configure with find_package" ${CMAKE_COMMAND} -S ${consumer} -B ${SCRATCH}/cmake-build
    -DCMAKE_PREFIX_PATH=${root}/usr -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release)
run_step("build with find_package" ${CMAKE_COMMAND} --build ${SCRATCH}/cmake-build)
run_step("run the find_package consumer" ${SCRATCH}/cmake-build/consumer)

run_step("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
    pkg-config --cflags --libs kvnetlib)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run_step("build with pkg-config" ${CXX} -std=c++17 ${consumer}/main.cpp -o ${SCRATCH}/pc-consumer
    ${pc_flags})
run_step("run the pkg-config consumer" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir}
    ${SCRATCH}/pc-consumer)

file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "Debian packages install into a scratch root that serves find_package and pkg-config")
