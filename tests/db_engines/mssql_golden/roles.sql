SET NOCOUNT ON;
GO

-- MS SQL logins/users/permissions export
IF NOT EXISTS (SELECT 1 FROM sys.server_principals WHERE name = N'DOM\]ops') CREATE LOGIN [DOM\]]ops] FROM WINDOWS;
IF NOT EXISTS (SELECT 1 FROM sys.server_principals WHERE name = N'O''Brien') CREATE LOGIN [O'Brien] WITH PASSWORD = 0x0200abcd HASHED, CHECK_POLICY = OFF, DEFAULT_DATABASE = [Sales];
IF NOT EXISTS (SELECT 1 FROM sys.server_principals WHERE name = N'nohash') CREATE LOGIN [nohash] FROM WINDOWS;
IF NOT EXISTS (SELECT 1 FROM sys.server_principals WHERE name = N'old]one') CREATE LOGIN [old]]one] WITH PASSWORD = 0xff HASHED, CHECK_POLICY = OFF, DEFAULT_DATABASE = [master];
ALTER LOGIN [old]]one] DISABLE;
GO

USE [App];
GO
IF NOT EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'O''Brien') CREATE USER [O'Brien] FOR LOGIN [O'Brien];
IF NOT EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'orphan') CREATE USER [orphan] WITHOUT LOGIN;
IF EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'db_owner') AND EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'O''Brien') ALTER ROLE [db_owner] ADD MEMBER [O'Brien];
GRANT SELECT ON [dbo].[Orders] TO [O'Brien] WITH GRANT OPTION;
DENY DELETE ON [dbo].[Or]]ders] TO [orphan];
GRANT INSERT ON [sales].[Orders] TO [orphan];
GO

USE [Sa]]les];
GO
GO

-- WARNINGS
-- Skipped 2 server principals of unsupported types.
-- Database Sa]les: skipped 3 non-object permissions (class != OBJECT_OR_COLUMN).
