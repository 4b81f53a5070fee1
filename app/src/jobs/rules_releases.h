// Where the update job asks for the YARA Forge package's latest release.
//
// One process-wide value: GitHub's address (kYaraForgeReleasesUrl), unless the test shell stored
// another from its --rules-releases-url flag at start-up, before App was built; the window
// program never stores one. The first store wins; reading and storing are thread-safe.
#pragma once

#include <string>

namespace brackwen {

// Stores `url` as the latest-release address unless one was stored already. Returns true when
// this call stored it.
bool set_rules_releases_url(std::string url);

// The stored address, else GitHub's. The update job passes it to update_yara_rules().
std::string rules_releases_url();

}  // namespace brackwen
