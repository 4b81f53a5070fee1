// Keeping what the program writes for the user readable by that user alone.
//
// Everything the program keeps (its data folder: settings, reports, the vault, the signature
// files, the resident engine's files) says what the user scanned and found. The program makes
// it private from its first file on, whatever umask it was started with, and tightens a data
// folder that an earlier version left open to others. The programs it starts (the updater, the
// resident engine) run as the user and inherit the same rule for what they write.
//
// Thread-safe (keep_new_files_private is meant for start-up, before other threads).
#pragma once

#include <filesystem>

namespace brackwen {

// From now on, files and folders this process (and every child it starts) creates get no
// permission bits for the group or for others, whatever mode a call asks for (umask 077).
void keep_new_files_private();

// Takes the group's and others' permission bits away from `path` and, for a folder when
// `with_contents`, from everything beneath it, wherever the entry belongs to this process's user.
// Links are neither followed nor changed, nor is anything that belongs to someone else; an entry
// that cannot be examined or changed stays as it is. Never fails.
void make_private(const std::filesystem::path& path, bool with_contents);

}  // namespace brackwen
