# Man pages, shell completion and the Debian packages.
#
# Two packages, made with CPack from the install components:
#   update-host-tools  (this machine's architecture) mkupfw, boardsim, the
#                      man pages and the bash completion, for the people who
#                      build images;
#   update-recorder    (armhf, from the recorder's cross build) the static
#                      update program, libupdate.a, the C headers and
#                      update.pc, for the recorder's root file system and
#                      its application's build.
# `cpack -G DEB` in a build directory makes the one that suits it.

set(UPDATE_VERSION 1.0.1)
target_compile_definitions(mkupfw PRIVATE UPDATE_VERSION="${UPDATE_VERSION}")

# Man pages: written in scdoc, rendered to roff at build time.
find_program(SCDOC scdoc)
if(SCDOC)
  set(MAN_PAGES update.8 mkupfw.1 boardsim.1)
  set(MAN_OUTPUTS)
  foreach(page ${MAN_PAGES})
    set(source ${PROJECT_SOURCE_DIR}/doc/${page}.scd)
    set(output ${PROJECT_BINARY_DIR}/man/${page})
    # Installed compressed, as Debian keeps man pages; the plain page stays
    # in the build for `man -l`.
    add_custom_command(OUTPUT ${output} ${output}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${SCDOC} < ${source} > ${output}
      COMMAND gzip -9nc ${output} > ${output}.gz
      DEPENDS ${source} VERBATIM)
    list(APPEND MAN_OUTPUTS ${output} ${output}.gz)
    string(REGEX REPLACE ".*\\." "" section ${page})
    install(FILES ${output}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT host)
  endforeach()
  add_custom_target(man ALL DEPENDS ${MAN_OUTPUTS})
else()
  message(STATUS "scdoc not found: no man pages (scripts/deps installs it)")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/completion/update ${PROJECT_SOURCE_DIR}/completion/mkupfw
              ${PROJECT_SOURCE_DIR}/completion/boardsim
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT host)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME update)
set(CPACK_PACKAGE_VERSION ${UPDATE_VERSION})
set(CPACK_PACKAGE_VENDOR "Brennvik")
set(CPACK_PACKAGE_CONTACT "Brennvik firmware team <firmware@brennvik.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware update utility of the network video recorder")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)

set(CPACK_COMPONENT_HOST_DESCRIPTION "tools to build, sign, check and try firmware images for the recorder
 mkupfw builds upgrade images from payload files, attaches minisign
 signatures and checks a signed image against public keys; boardsim is a
 simulated recorder that runs the update program against simulated flash.
 With man pages and bash completion.")
set(CPACK_DEBIAN_HOST_PACKAGE_NAME update-host-tools)
set(CPACK_DEBIAN_HOST_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS "bash-completion, minisign")

set(CPACK_COMPONENT_RECORDER_DESCRIPTION "firmware update utility of the network video recorder
 The update program (linked statically), its library libupdate.a, the C
 headers and update.pc for the recorder's own application.")
set(CPACK_DEBIAN_RECORDER_PACKAGE_NAME update-recorder)

if(CMAKE_CROSSCOMPILING)
  set(CPACK_COMPONENTS_ALL recorder)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
else()
  set(CPACK_COMPONENTS_ALL host)
endif()
include(CPack)
