// The WBX access-control file editor. The file is a text file of stanzas: a line whose first
// character is a letter is a stanza header (its first token names the stanza), a line whose
// first character is '#' is a comment, every other line of a stanza is an entry line (its
// first token is the entry's identity) or a blank line. Lines before the first header belong
// to no stanza. A line longer than 511 characters is never a header; it is judged by its
// first piece and kept or dropped whole.
//
// Every operation is one pass over the file under an exclusive lock on the live file: the
// file is copied into a work file of the editor's own while the change is applied, the work
// file gets the live file's mode and owner, is flushed to disk and renamed over the live file.
// An editor that obtains the lock on a file that another editor has meanwhile replaced opens
// the new file and locks again, so concurrent editors, in one process or many, never lose
// each other's changes. The file as it was before an object's first edit is kept as a hard
// link with the suffix ".orig".
//
// An entry line is written as: a tab, the identity right-aligned in 30 characters, a tab,
// the type text, a blank, the permission text left-aligned in 2 characters, then " # " and
// the comment when there is one, and a newline.
#pragma once

#include <string>
#include <vector>

#include "cu/thread_annotations.h"

struct StanzaEntry;

class ACLFile {
  public:
    // Type column: "C", "R", "*".
    enum PermissionType : int { ACL_CLASS = 0, ACL_RESOURCE = 1, ACL_BOTH = 2 };
    // Permission column: "r", "w", "rw".
    enum PermissionLevel : int { ACL_READ = 1, ACL_WRITE = 2, ACL_READWRITE = 3 };

    // The access-control file and its template, as system paths (put under NIMBA_ROOT).
    static constexpr const char* DEFAULT_PATH = "/var/qz/cfg/qzwbx.acls";
    static constexpr const char* TEMPLATE_PATH = "/usr/sbin/ostrel/cfg/qzwbx.acls";
    // The longest path, work name ("<path>.new_file") and backup name ("<path>.orig").
    static constexpr size_t MAX_PATH_LENGTH = 512;

    // The text of a type or level; "" for any other value.
    static const char* get_permission_type(PermissionType type);
    static const char* get_permission_level(PermissionLevel level);

    // Edits path, or the default file when path is NULL. The path is a system path: it is put
    // under NIMBA_ROOT like every fixed path, unless it already lies inside the root.
    explicit ACLFile(const char* path = nullptr);
    ~ACLFile();
    ACLFile(const ACLFile&) = delete;
    ACLFile& operator=(const ACLFile&) = delete;

    // Results of the three operations:
    //  0  done; the file was replaced
    //  1  the file cannot be made available (missing or empty, and the template cannot
    //     replace it; no file is then left behind) or opened, the work file cannot be made,
    //     or the path, its work name or its backup name is longer than MAX_PATH_LENGTH
    //  2  the lock was not obtained within about 3 seconds, or this object is in use on
    //     another thread; the file is untouched
    //  3  a read error; a write error while copying lines, writing a found stanza's header or
    //     the new entries; or a refused argument (a stanza name that is not one token starting
    //     with a letter; an identity that is empty, holds white space or control characters or
    //     is longer than 128 characters; a comment with control characters); or a line
    //     longer than 511 characters that cannot be judged where it decides the edit (an
    //     identity that does not end within its first 511 characters; a line that WBX reads as
    //     a stanza header, inside the edited stanza or naming it); the file is unchanged
    //  4  a write error on the next stanza's header or a new stanza's header, or the swap
    //     failed (the work file is empty, or the backup or the rename failed)
    // -1  (DeleteEntries) no memory for its entries
    // The file is replaced only by the final rename; every failure leaves it as it was.

    // Writes the entries into the stanza right after its header, dropping the first existing
    // line of each entry's identity (compared case-insensitively). An absent stanza is added
    // at the end with the entries and the two default entries "root@LOCALHOST" (*, rw) and
    // "LOCALHOST" (*, r).
    int AddOrUpdateEntries(const char* stanza, const StanzaEntry* entries, int count);
    // Drops, per identity, the first line of that identity from the stanza.
    int DeleteEntries(const char* stanza, const char* const* identities, int count);
    // Drops the stanza's header and its lines, keeping its comment lines.
    int DeleteStanza(const char* stanza);

    // The file this object edits (rooted).
    const std::string& path() const { return path_; }

  private:
    struct Pass;
    enum Mode { DELETE_ENTRIES = 0, ADD_OR_UPDATE = 1, DELETE_STANZA = 2 };

    int _processFile(const char* stanza, const StanzaEntry* entries, int count, Mode mode);
    // Takes the file lock and then the object's mutex, which stays held past the return (the
    // pass's clean-up lets it go): outside what the lock analysis follows.
    int _openAndLock(Pass& p) NO_THREAD_SAFETY_ANALYSIS;
    int _fileExists(Pass& p);
    int _openWorkFile(Pass& p);
    int _copy_till_stanza_found(Pass& p, const char* stanza, bool& found);
    int _copy_stanza_to_outfile(Pass& p, Mode mode);
    int _print_all_entries(Pass& p);
    int _SwapFiles(Pass& p);  // the object's mutex is held (taken by _openAndLock)

    nimba::Mutex mutex_;  // one operation at a time on this object
    std::string path_;
    std::string workPath_;
    std::string backupPath_;
    bool pathFits_;
    bool backupMade_ GUARDED_BY(mutex_);
};

struct StanzaEntry {
    static constexpr size_t TEXT_MAX = 128;

    char identity[TEXT_MAX + 1];
    ACLFile::PermissionType type;
    ACLFile::PermissionLevel level;
    char comment[TEXT_MAX + 1];

    // Fills the entry. A NULL identity or comment gives an empty text; a comment is cut to 128
    // characters. An identity longer than 128 characters is not cut (that would name someone
    // else): the identity is left empty, which every operation refuses, and 1 is returned;
    // otherwise 0.
    int init(const char* identity, ACLFile::PermissionType type, ACLFile::PermissionLevel level,
             const char* comment);
};
