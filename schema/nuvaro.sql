-- Database schema of the nuvaro server (MariaDB / MySQL dialect).
-- Created outside the program: mariadb <database> < schema/nuvaro.sql
-- Safe to apply again: every table is created only when missing.
--
-- Conventions:
--   * InnoDB everywhere: the settings flush and other multi-statement writes
--     rely on transactions.
--   * utf8mb4 throughout. Ids, names of settings and paths use
--     utf8mb4_nopad_bin: compared byte for byte, trailing blanks included, so
--     "alice " never finds the row of "alice". Display texts and the short
--     code words (modes, authorities, account types, event names) use the
--     case-insensitive default, matching the program's own upper-casing.
--   * Times are DATETIME set by the database and read back through
--     UNIX_TIMESTAMP(); both conversions use the session time zone.
--   * f_seq is the row's sequence number where the list queries count and
--     sort by it.

CREATE TABLE IF NOT EXISTS tbl_props (
  f_name  VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  -- Nullable so that a damaged row can exist; the program always writes text.
  f_value TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL,
  PRIMARY KEY (f_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS tbl_user (
  f_seq          BIGINT NOT NULL AUTO_INCREMENT,
  f_id           VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  f_name         VARCHAR(255) NOT NULL DEFAULT '',
  f_svc_mode     VARCHAR(16) NOT NULL DEFAULT 'NONE',
  f_authority    VARCHAR(16) NOT NULL DEFAULT 'USER',
  f_acct_type    VARCHAR(16) NOT NULL DEFAULT 'SYSTEM',
  -- standard base64 of a SHA-256 digest and of 32 salt bytes (44 characters)
  f_pwd_hash     VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  f_pwd_salt     VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  -- base32 TOTP secret; empty or NULL when the user has none
  f_totp_key     VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL DEFAULT NULL,
  -- free JSON object ("more")
  f_json         MEDIUMTEXT NOT NULL DEFAULT '{}',
  f_time_backup  DATETIME NULL DEFAULT NULL,
  f_time_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  f_time_updated DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (f_seq),
  UNIQUE KEY uk_user_id (f_id),
  KEY ix_user_authority (f_authority),
  KEY ix_user_acct_type (f_acct_type),
  KEY ix_user_time_created (f_time_created)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS tbl_event_log (
  f_seq          BIGINT NOT NULL AUTO_INCREMENT,
  f_userid       VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  f_ip           VARCHAR(255) NOT NULL DEFAULT '',
  f_category     VARCHAR(16) NOT NULL,
  f_event        VARCHAR(32) NOT NULL,
  f_desc         TEXT NOT NULL,
  -- the detail object as compact JSON; "null" when there is none
  f_json         MEDIUMTEXT NOT NULL,
  f_time_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (f_seq),
  -- the list's time filter and the hourly clean-up
  KEY ix_event_time_created (f_time_created),
  KEY ix_event_userid (f_userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS tbl_folder (
  -- absolute path without a trailing "/"; 768 characters is the longest
  -- utf8mb4 key InnoDB indexes whole
  f_path         VARCHAR(768) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  f_svc_mode     VARCHAR(16) NOT NULL DEFAULT 'NONE',
  -- {"validUsers":"..."} or {}
  f_json         MEDIUMTEXT NOT NULL DEFAULT '{}',
  f_time_updated DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (f_path)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
