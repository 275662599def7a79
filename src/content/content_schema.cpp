#include "content/content_schema.h"

namespace orvod {

// Compression codes of Content.Compression: 0 stored as is (all we write),
// 1 raw DEFLATE, 2 a Zstandard frame (written by other tools).
const std::string_view kContentSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS ContentVersion (
    Id INTEGER PRIMARY KEY AUTOINCREMENT,
    Hash BLOB NOT NULL,
    ForkId TEXT NULL,
    ForkVersion TEXT NULL,
    LastUsed DATE NOT NULL,
    ZipHash BLOB NULL
);

CREATE TABLE IF NOT EXISTS Content (
    Id INTEGER PRIMARY KEY AUTOINCREMENT,
    Hash BLOB NOT NULL UNIQUE,
    Size INTEGER NOT NULL,
    Compression INTEGER NOT NULL,
    Data BLOB NOT NULL,
    CONSTRAINT UncompressedSameSize CHECK(Compression != 0 OR length(Data) = Size)
);

CREATE TABLE IF NOT EXISTS ContentManifest (
    Id INTEGER PRIMARY KEY,
    VersionId INTEGER NOT NULL REFERENCES ContentVersion(Id) ON DELETE CASCADE,
    Path TEXT NOT NULL,
    ContentId INTEGER NOT NULL REFERENCES Content(Id) ON DELETE RESTRICT,
    CONSTRAINT NotDirectory CHECK (Path NOT LIKE '%/')
);

CREATE UNIQUE INDEX IF NOT EXISTS ContentManifestUniqueIndex ON ContentManifest (VersionId, Path);

CREATE TABLE IF NOT EXISTS ContentEngineDependency (
    Id INTEGER PRIMARY KEY,
    VersionId INTEGER NOT NULL REFERENCES ContentVersion(Id) ON DELETE CASCADE,
    ModuleName TEXT NOT NULL,
    ModuleVersion TEXT NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS ContentEngineModuleUniqueIndex ON ContentEngineDependency (VersionId, ModuleName);

CREATE TABLE IF NOT EXISTS RunningClient (
    ProcessId INTEGER PRIMARY KEY,
    MainModule TEXT NOT NULL,
    UsedVersion INTEGER NOT NULL REFERENCES ContentVersion(Id) ON DELETE CASCADE
);
)sql";

}  // namespace orvod
