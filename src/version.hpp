/*
 * Holds the constants that identify this build and name the origins and ports it uses.
 */
#pragma once
// The program's build-time identity.
namespace app {
// Keeps the three-part form that updater::parse_version accepts, because the update check compares
// it with the manifest's version.
inline constexpr const char* VERSION = "0.2.20";
inline constexpr const char* PRODUCT_NAME = "Quillamore Helper";
inline constexpr const char* IDENTIFIER = "app.quillamore.helper";
inline constexpr const char* WEB_APP_ORIGIN = "https://quillamore.app";
inline constexpr const char* RELEASE_ORIGIN = "https://releases.quillamore.app";
// The desktop shell's two page origins.
inline constexpr const char* SHELL_ORIGIN = "quillamore://localhost";
inline constexpr const char* SHELL_ORIGIN_HTTP = "http://quillamore.localhost";
inline constexpr unsigned short BRIDGE_PORT = 8765;
inline constexpr unsigned short LOVENSE_PORT = 6010;
}  // namespace app
