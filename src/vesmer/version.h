#pragma once

namespace vesmer {

// The product version both programs report.
inline constexpr const char* kVersion = "0.9.8";

// Application identifier: names the data and cache folders and the D-Bus name.
inline constexpr const char* kAppId = "org.vesmer.Vesmer";

}  // namespace vesmer
