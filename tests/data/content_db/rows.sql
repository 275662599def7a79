-- One version written by another tool, holding files stored raw (0),
-- as raw DEFLATE (1) and as a Zstandard frame (2); all read "hello world".
INSERT INTO ContentVersion (Id, Hash, ForkId, ForkVersion, LastUsed, ZipHash)
  VALUES (7, X'AB00000000000000000000000000000000000000000000000000000000000001', 'fork', '1.0', '2020-01-01 00:00:00', NULL);
INSERT INTO Content (Id, Hash, Size, Compression, Data) VALUES
  (1, X'C100000000000000000000000000000000000000000000000000000000000000', 11, 0, CAST('hello world' AS BLOB)),
  (2, X'C200000000000000000000000000000000000000000000000000000000000000', 11, 1, X'CB48CDC9C95728CF2FCA490100'),
  (3, X'C300000000000000000000000000000000000000000000000000000000000000', 11, 2, X'28B52FFD045859000068656C6C6F20776F726C6468691EB2');
INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES
  (7, 'raw.txt', 1), (7, 'dir/deflate.txt', 2), (7, 'dir/zstd.txt', 3);
INSERT INTO ContentEngineDependency (VersionId, ModuleName, ModuleVersion) VALUES (7, 'Zendro', '200.0.0');
