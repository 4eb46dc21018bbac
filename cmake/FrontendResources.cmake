# Builds the Angular application and compiles its output into <target> as Qt resources
# under ":/ui". The frontend's dependencies must be installed already (scripts/setup runs
# `npm ci` in frontend/).
find_program(NODE_EXECUTABLE node REQUIRED)

function(velto_add_frontend_resources target)
  set(frontend "${PROJECT_SOURCE_DIR}/frontend")
  set(ui_out "${CMAKE_BINARY_DIR}/ui")
  set(stamp "${ui_out}/build.stamp")
  file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS
       "${frontend}/src/*" "${frontend}/public/*" "${frontend}/scripts/*.mjs")
  list(FILTER frontend_sources EXCLUDE REGEX "/public/assets/env\\.js$")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${ui_out}/site"
    COMMAND ${NODE_EXECUTABLE} scripts/generate-env.mjs "${VELTO_UI_ENV}"
    COMMAND node_modules/.bin/ng build --output-path "${ui_out}/site"
    COMMAND ${NODE_EXECUTABLE} scripts/complete-licenses.mjs "${ui_out}/site"
    COMMAND ${NODE_EXECUTABLE} scripts/check-css.mjs "${ui_out}/site/browser"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    WORKING_DIRECTORY "${frontend}"
    DEPENDS ${frontend_sources} "${frontend}/package.json" "${frontend}/package-lock.json"
            "${frontend}/angular.json" "${frontend}/.browserslistrc" "${VELTO_UI_ENV}"
    COMMENT "Building the user interface"
    VERBATIM USES_TERMINAL)

  set(qrc "${CMAKE_CURRENT_BINARY_DIR}/ui.qrc")
  set(rcc_out "${CMAKE_CURRENT_BINARY_DIR}/qrc_ui.cpp")
  add_custom_command(
    OUTPUT "${rcc_out}"
    COMMAND ${CMAKE_COMMAND} -DROOT=${ui_out}/site/browser -DQRC=${qrc}
            -P "${PROJECT_SOURCE_DIR}/cmake/WriteQrc.cmake"
    COMMAND Qt6::rcc --name ui --no-zstd --output "${rcc_out}" "${qrc}"
    DEPENDS "${stamp}" "${PROJECT_SOURCE_DIR}/cmake/WriteQrc.cmake"
    COMMENT "Embedding the user interface"
    VERBATIM)
  target_sources(${target} PRIVATE "${rcc_out}")
  set_source_files_properties("${rcc_out}" PROPERTIES SKIP_AUTOMOC ON COMPILE_OPTIONS "-w")
endfunction()
