# Linux back end: X11, GTK 3, WebKitGTK 4.1, PulseAudio, the tray indicator.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xrandr xext xcomposite xfixes xtst xrender xdamage xres)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

tavrix_library(platform_linux TYPE OBJECT DIRS ${CMAKE_SOURCE_DIR}/platform/linux)
target_include_directories(platform_linux PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(platform_linux
    PUBLIC platform_api
    PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::X11LIBS PkgConfig::PULSE PkgConfig::APPINDICATOR
            PkgConfig::LIBARCHIVE
            Threads::Threads)

# The back end the client runs on.
add_library(platform_native ALIAS platform_linux)

# The web-process extension that WebKit loads into every web process of the client: the page
# side of page calls and of channels. It lives in a "webext" folder beside each executable that
# shows web views, where the back end looks for it at run time.
pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(atrium_webext MODULE ${CMAKE_SOURCE_DIR}/platform/linux/webext/AtriumWebExtension.cpp)
target_compile_options(atrium_webext PRIVATE ${TAVRIX_WARNINGS})
target_link_libraries(atrium_webext PRIVATE PkgConfig::WEBKIT_EXTENSION)
set_target_properties(atrium_webext PROPERTIES
    OUTPUT_NAME atrium-webext
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/webext-build)

# Places the extension in a "webext" folder beside `target`'s executable. The copy is a file the
# build knows, made again only when the extension changes; executables of one folder share it.
function(tavrix_install_page_extension target)
    get_target_property(dir ${target} BINARY_DIR)  # no target sets its own output folder
    file(RELATIVE_PATH folder ${CMAKE_BINARY_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "page_extension_${folder}" copy_target)
    if(NOT TARGET ${copy_target})
        set(copy ${dir}/webext/${CMAKE_SHARED_MODULE_PREFIX}atrium-webext${CMAKE_SHARED_MODULE_SUFFIX})
        add_custom_command(
            OUTPUT ${copy}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/webext
            COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:atrium_webext> ${copy}
            DEPENDS atrium_webext
            COMMENT "Placing the web-process extension beside the executables of ${folder}/"
            VERBATIM)
        add_custom_target(${copy_target} DEPENDS ${copy})
    endif()
    add_dependencies(${target} ${copy_target})
endfunction()

# The encoder sidecar: the configuration's "binaries/ffmpeg" is looked up as "ffmpeg" beside each
# executable that records; the build places a link to the system's ffmpeg there.
find_program(TAVRIX_SYSTEM_FFMPEG ffmpeg REQUIRED)
function(tavrix_link_ffmpeg_sidecar target)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E create_symlink ${TAVRIX_SYSTEM_FFMPEG} $<TARGET_FILE_DIR:${target}>/ffmpeg
        VERBATIM)
endfunction()
