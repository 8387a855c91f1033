#pragma once
// The release's version in a Nerio JSON file (version.json), every other byte of the user's file
// kept. Throws NerioError.

#include <filesystem>
#include <string>

namespace nerio {

// Sets the "version" member of a Nerio JSON file to `version`, every other byte of the file as it
// was (a file whose member is missing or not a text is rewritten in Nerio's layout instead; an
// absent file is made with the member alone).
void set_version_member(const std::filesystem::path& file, const std::string& version);

// The text set_version_member would write, without writing it (a dry run tells whether the file
// can be read and rewritten at all).
std::string version_file_text(const std::filesystem::path& file, const std::string& version);

}  // namespace nerio
