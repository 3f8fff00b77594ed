/*
 * Compares the "jdk" and "jmeter" members of two catalog snapshots and reports each id whose build
 * number changed. detect_changes runs detect_resource_changes once per member and appends the
 * JMeter results after the JDK ones. member_of and build_of pull out the pieces and throw Error
 * when a shape is wrong.
 */
#include "resource_cleanup/detector.h"

#include "core/exceptions.h"
#include "core/logging.h"

namespace vornelle::resource_cleanup {
namespace {

constexpr const char* kChannel = "resource_cleanup.detector";

// The snapshot's member, an empty object when it is missing.
Json member_of(const Json& snapshot, const std::string& member, const char* which) {
  if (!snapshot.is_object()) throw Error(std::string(which) + " catalog is not a JSON object");
  const auto found = snapshot.find(member);
  // A missing member acts as an empty one, so it yields no changes rather than an error.
  if (found == snapshot.end()) return Json::object();
  if (!found->is_object()) {
    throw Error("\"" + member + "\" member of the " + which + " catalog is not a JSON object");
  }
  return *found;
}

// The entry's "build-number", null when absent.
Json build_of(const Json& entry, const std::string& id, const char* which) {
  if (!entry.is_object()) {
    throw Error("entry " + id + " of the " + which + " catalog is not a JSON object");
  }
  const auto found = entry.find("build-number");
  // An absent build number becomes JSON null, so it goes through the same emptiness check as a
  // blank one.
  return found == entry.end() ? Json() : *found;
}

}  // namespace

std::vector<ResourceChange> ResourceChangeDetector::detect_changes(const Json& old_snapshot,
                                                                   const Json& new_snapshot) const {
  std::vector<ResourceChange> changes =
      detect_resource_changes(old_snapshot, new_snapshot, "jdk", "JDK");
  std::vector<ResourceChange> jmeter =
      detect_resource_changes(old_snapshot, new_snapshot, "jmeter", "JMeter");
  changes.insert(changes.end(), jmeter.begin(), jmeter.end());
  return changes;
}

std::vector<ResourceChange> ResourceChangeDetector::detect_resource_changes(
    const Json& old_snapshot, const Json& new_snapshot, const std::string& member,
    const std::string& label) const {
  const Json old_entries = member_of(old_snapshot, member, "old");
  const Json new_entries = member_of(new_snapshot, member, "new");
  std::vector<ResourceChange> changes;
  for (const auto& [id, new_entry] : new_entries.items()) {
    const auto old_entry = old_entries.find(id);
    // Checked before build_of, so a missing or empty old entry is skipped without its shape being
    // tested; the new entry is tested only when the old one is kept.
    if (old_entry == old_entries.end() || is_empty_value(*old_entry)) continue;
    const Json old_build = build_of(*old_entry, id, "old");
    const Json new_build = build_of(new_entry, id, "new");
    // A build number that is missing or blank on either side says nothing
    // about a rebuild, so it never costs the user a cached download.
    if (is_empty_value(old_build) || is_empty_value(new_build) || old_build == new_build) {
      continue;
    }
    // For example, old "101" and new "102" for id "17" under "jdk" give the change {17, "101",
    // "102"} and the log line "JDK build change detected: 17 101 -> 102".
    changes.push_back(ResourceChange{id, old_build, new_build});
    log::channel(kChannel)->info("{} build change detected: {} {} -> {}", label, id,
                                 build_text(old_build), build_text(new_build));
  }
  return changes;
}

}  // namespace vornelle::resource_cleanup
