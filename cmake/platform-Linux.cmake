# Linux back end: X11, GTK 3, WebKitGTK 4.1, PulseAudio, the tray indicator.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xrandr xext xcomposite xfixes)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

tavrix_library(platform_linux TYPE OBJECT DIRS ${CMAKE_SOURCE_DIR}/platform/linux)
target_include_directories(platform_linux PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(platform_linux
    PUBLIC platform_api
    PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::X11LIBS PkgConfig::PULSE PkgConfig::APPINDICATOR
            Threads::Threads)

# The back end the client runs on.
add_library(platform_native ALIAS platform_linux)
