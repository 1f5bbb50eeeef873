#!/usr/bin/env python3
"""Prints, per label section, the number of texts the catalog is meant to hold against the number
it holds, the fixed key paths that are still missing in any language, and the English texts that
name a placeholder outside the known names.

Usage: scripts/labels/compare_sections.py [catalog/labels]
Exit status 0 always: this is a worklist, the parity test is the gate.
"""
import json
import re
import sys
from pathlib import Path

LANGUAGES = ["en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR"]

# Section order and the size each section is meant to reach.
TARGET_COUNTS = {
    "ai": 86, "navigation": 11, "privacy": 132, "navigationGroups": 3, "systemMaintenance": 124,
    "systemOptimization": 496, "applicationClose": 10, "startup": 151, "common": 24, "errors": 7,
    "errorTitles": 7, "errorReasons": 16, "folderPicker": 6, "scanScope": 12, "overview": 2,
    "cleanup": 141, "analysis": 29, "storageScanExclusions": 15, "largeFiles": 34, "fileCategories": 8,
    "duplicateFiles": 46, "applicationLeftovers": 20, "applicationUninstall": 152, "history": 99,
    "settings": 89, "updates": 31, "loading": 56, "cleanupRules": 583, "monitoring": 47,
    "systemStatus": 68, "webviewRuntime": 4, "memoryRelease": 40,
}

ERROR_CODES = ["invalidInput", "operationBusy", "operationCancelled", "operationFailed",
               "permissionDenied", "persistenceFailed", "taskJoinFailed"]
ERROR_REASONS = ["folderSelectionLimitExceeded", "folderUnavailable", "analysisRootExcluded", "resourceBusy",
                 "accessDeniedOrBusy", "itemChanged", "scanResourcesReleasing", "quickScanUnavailable"]

# Key paths whose names are fixed by other parts of the program (native code, the error display,
# the sidebar), so their absence is certain rather than a matter of wording.
NAMED_PATHS = (
    [f"errors/{c}" for c in ERROR_CODES]
    + [f"errorTitles/{c}" for c in ERROR_CODES]
    + [f"errorReasons/{r}/{f}" for r in ERROR_REASONS for f in ("title", "message")]
    + [f"navigationGroups/{g}" for g in ("storage", "privacy", "system")]
    + [f"navigation/{v}" for v in ("cleanup", "large-files", "duplicate-files", "analysis", "privacy",
                                   "application-uninstall", "startup", "system-optimization",
                                   "system-maintenance", "history", "settings")]
    + [f"webviewRuntime/{k}" for k in ("updateRequired", "update", "exit", "openFailed")]
    + [f"systemStatus/{k}" for k in ("cpu", "memory", "network", "disk", "loading", "ready", "stale",
                                     "disconnected", "unsupported", "failed", "systemDisk", "openMain",
                                     "settings", "quit")]
    + ["common/operationFailed", "updates/navigationNotice", "loading/starting"]
    + [f"folderPicker/folders/{f}" for f in ("downloads", "documents", "pictures", "videos", "music")]
    + [f"settings/languageNames/{lang}" for lang in LANGUAGES]
    + [f"settings/themes/{t}" for t in ("system", "light", "dark")]
)



# The placeholder names the interface fills in.
KNOWN_PLACEHOLDERS = {"count", "name", "size", "failed", "changed", "total", "version", "files",
    "application", "completed", "folders", "items", "reclaimable", "available", "item", "minutes", "percent",
    "selected", "source", "component", "label", "processes", "seconds", "time", "applications", "bytes",
    "checked", "column", "current", "direction", "downloaded", "id", "index", "limit", "locations", "path",
    "pending", "position", "profile", "protected", "remaining", "url", "used"}

def leaves(node, prefix=""):
    for key, value in node.items():
        path = f"{prefix}{key}"
        if isinstance(value, dict):
            yield from leaves(value, path + "/")
        else:
            yield path


def texts(node, prefix=""):
    for key, value in node.items():
        if isinstance(value, dict):
            yield from texts(value, f"{prefix}{key}/")
        else:
            yield f"{prefix}{key}", value


def main():
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "catalog/labels")
    docs = {lang: json.loads((folder / f"{lang}.json").read_text(encoding="utf-8")) for lang in LANGUAGES}
    paths = {lang: set(leaves(doc)) for lang, doc in docs.items()}
    english = docs["en-US"]
    total_have = total_want = 0
    print(f"{'section':24} {'want':>5} {'have':>5} {'diff':>5}")
    for section, want in TARGET_COUNTS.items():
        have = sum(1 for _ in leaves(english.get(section, {}), section + "/")) if section in english else 0
        total_have += have
        total_want += want
        mark = "" if have == want else ("  short" if have < want else "  over")
        print(f"{section:24} {want:5} {have:5} {have - want:+5}{mark}")
    print(f"{'total':24} {total_want:5} {total_have:5} {total_have - total_want:+5}")
    extra = [s for s in english if s not in TARGET_COUNTS]
    if extra:
        print("sections not expected:", ", ".join(extra))
    missing = [(p, [lang for lang in LANGUAGES if p not in paths[lang]]) for p in NAMED_PATHS]
    missing = [(p, langs) for p, langs in missing if langs]
    print(f"named key paths missing: {len(missing)}")
    for path, langs in missing:
        print(f"  {path}" + ("" if len(langs) == len(LANGUAGES) else f" ({', '.join(langs)})"))
    unknown = sorted({(path, name) for path, text in texts(english)
                      for name in re.findall(r"\{(\w+)\}", text) if name not in KNOWN_PLACEHOLDERS})
    print(f"placeholders outside the known names: {len(unknown)}")
    for path, name in unknown:
        print(f"  {{{name}}} {path}")


if __name__ == "__main__":
    main()
