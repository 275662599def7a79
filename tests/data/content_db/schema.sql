-- The content database as another tool writes it: same tables, its own layout.
CREATE TABLE ContentVersion(Id INTEGER PRIMARY KEY AUTOINCREMENT, Hash BLOB NOT NULL, ForkId TEXT NULL, ForkVersion TEXT NULL, LastUsed DATE NOT NULL, ZipHash BLOB NULL);
CREATE TABLE Content(Id INTEGER PRIMARY KEY AUTOINCREMENT, Hash BLOB NOT NULL UNIQUE, Size INTEGER NOT NULL, Compression INTEGER NOT NULL, Data BLOB NOT NULL, CONSTRAINT UncompressedSameSize CHECK(Compression != 0 OR length(Data) = Size));
CREATE TABLE ContentManifest(Id INTEGER PRIMARY KEY, VersionId INTEGER NOT NULL REFERENCES ContentVersion(Id) ON DELETE CASCADE, Path TEXT NOT NULL, ContentId INTEGER NOT NULL REFERENCES Content(Id) ON DELETE RESTRICT, CONSTRAINT NotDirectory CHECK (Path NOT LIKE '%/'));
CREATE UNIQUE INDEX ContentManifestUniqueIndex ON ContentManifest(VersionId, Path);
CREATE TABLE ContentEngineDependency(Id INTEGER PRIMARY KEY, VersionId INTEGER NOT NULL REFERENCES ContentVersion(Id) ON DELETE CASCADE, ModuleName TEXT NOT NULL, ModuleVersion TEXT NOT NULL);
CREATE UNIQUE INDEX ContentEngineModuleUniqueIndex ON ContentEngineDependency(VersionId, ModuleName);
CREATE TABLE RunningClient(ProcessId INTEGER PRIMARY KEY, MainModule TEXT NOT NULL, UsedVersion INTEGER NOT NULL REFERENCES ContentVersion(Id) ON DELETE CASCADE);
