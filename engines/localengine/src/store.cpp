#include "localengine/store.h"
#include "sqlite_statement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>
#include <tuple>
#include <vector>
#include <cstring>

#include "localengine/content_store.h"
#include "localengine/password.h"
#include "localengine/rights.h"

namespace localengine {

namespace {

// The statement that gives a column's SIDs of the engine's older account
// form (sid_forms.old and the account's id + 1000, any case) the
// repository's own form (sid_forms.new and the id).
#define HV_OLD_SID(table, column)                                                                              \
  "UPDATE " table " SET " column " = (SELECT new || (CAST(substr(" column ", length(old) + 1) AS INTEGER) - 1000) " \
  "FROM sid_forms) WHERE EXISTS(SELECT 1 FROM sid_forms WHERE upper(substr(" column ", 1, length(old))) = old "    \
  "AND length(" column ") > length(old) AND substr(" column ", length(old) + 1) NOT GLOB '*[^0-9]*' "               \
  "AND CAST(substr(" column ", length(old) + 1) AS INTEGER) > 1000);"

// Forward migrations: entry i brings the schema from version i to i + 1.
// Entries are never changed once released; a change of schema is a new
// entry at the end.
const char* const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE repositories("
    "  id INTEGER PRIMARY KEY,"
    "  name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    "  ascii_name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    "  guid TEXT NOT NULL,"
    "  created INTEGER NOT NULL);"
    "CREATE TABLE accounts("
    "  id INTEGER PRIMARY KEY,"
    "  name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    "  principal TEXT,"
    "  salt BLOB NOT NULL,"
    "  hash BLOB NOT NULL,"
    "  iterations INTEGER NOT NULL,"
    "  administrator INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX accounts_principal ON accounts(principal) WHERE principal IS NOT NULL;"
    "CREATE TABLE contents("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  length INTEGER NOT NULL,"
    "  digest TEXT NOT NULL,"
    "  created INTEGER NOT NULL);",
    // 1 -> 2
    "CREATE TABLE entries("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  parent INTEGER REFERENCES entries(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  guid TEXT NOT NULL,"
    "  created INTEGER NOT NULL,"
    "  modified INTEGER NOT NULL,"
    "  comment TEXT NOT NULL DEFAULT '',"
    "  color INTEGER NOT NULL DEFAULT 16777215,"
    "  flags INTEGER NOT NULL DEFAULT 0,"
    "  indexed INTEGER NOT NULL DEFAULT 0,"
    "  not_indexable INTEGER NOT NULL DEFAULT 0,"
    "  link_to INTEGER,"
    "  code TEXT,"
    "  content INTEGER);"
    "CREATE UNIQUE INDEX entries_name ON entries(repository, ifnull(parent, 0), name COLLATE NOCASE);"
    "CREATE INDEX entries_parent ON entries(parent);",
    // 2 -> 3: storage volumes and the contents kept on them
    "CREATE TABLE volumes("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  fpath TEXT NOT NULL DEFAULT '',"
    "  rpath TEXT NOT NULL DEFAULT '',"
    "  folder TEXT NOT NULL,"
    "  maxsize INTEGER NOT NULL DEFAULT 0,"
    "  flags INTEGER NOT NULL,"
    "  localid TEXT NOT NULL,"
    "  sourceid INTEGER NOT NULL DEFAULT 0,"
    "  created INTEGER NOT NULL,"
    "  modified INTEGER NOT NULL,"
    "  UNIQUE(repository, name));"
    "CREATE TABLE volume_contents("
    "  content INTEGER PRIMARY KEY REFERENCES contents(id),"
    "  volume INTEGER NOT NULL REFERENCES volumes(id),"
    "  pages INTEGER NOT NULL DEFAULT 0,"
    "  indexed INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX volume_contents_volume ON volume_contents(volume);",
    // 3 -> 4: template fields, templates, their fields in order and the
    // template assigned to an entry
    "CREATE TABLE fields("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type TEXT NOT NULL,"
    "  maxlength INTEGER NOT NULL DEFAULT 20,"
    "  flags INTEGER NOT NULL DEFAULT 0,"
    "  def TEXT NOT NULL DEFAULT '',"
    "  condition TEXT NOT NULL DEFAULT '',"
    "  conditionerror TEXT NOT NULL DEFAULT '',"
    "  list TEXT NOT NULL DEFAULT '',"
    "  UNIQUE(repository, name));"
    "CREATE TABLE templates("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  descrip TEXT NOT NULL DEFAULT '',"
    "  UNIQUE(repository, name));"
    "CREATE TABLE template_fields("
    "  template INTEGER NOT NULL REFERENCES templates(id) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  field INTEGER NOT NULL REFERENCES fields(id) ON DELETE CASCADE,"
    "  PRIMARY KEY(template, field));"
    "CREATE INDEX template_fields_field ON template_fields(field);"
    "CREATE TABLE entry_templates("
    "  entry INTEGER PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,"
    "  template INTEGER NOT NULL REFERENCES templates(id) ON DELETE CASCADE);"
    "CREATE INDEX entry_templates_template ON entry_templates(template);",
    // 4 -> 5: tags and their assignments to entries, and the field values
    // of entries (in their wire form, one row a value)
    "CREATE TABLE tags("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  description TEXT NOT NULL DEFAULT '',"
    "  secure INTEGER NOT NULL DEFAULT 0,"
    "  UNIQUE(repository, name));"
    "CREATE TABLE tag_assignments("
    "  entry INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,"
    "  tag INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,"
    "  comment TEXT NOT NULL DEFAULT '',"
    "  PRIMARY KEY(entry, tag));"
    "CREATE INDEX tag_assignments_tag ON tag_assignments(tag);"
    "CREATE TABLE entry_field_values("
    "  entry INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,"
    "  field INTEGER NOT NULL REFERENCES fields(id) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  value TEXT NOT NULL,"
    "  PRIMARY KEY(entry, field, position));",
    // 5 -> 6: repository options, index settings, stop words, the index
    // queue and the audit log
    "CREATE TABLE repository_options("
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  name TEXT NOT NULL,"
    "  value TEXT NOT NULL,"
    "  PRIMARY KEY(repository, name));"
    "CREATE TABLE index_settings("
    "  repository INTEGER PRIMARY KEY REFERENCES repositories(id),"
    "  auto_index INTEGER NOT NULL DEFAULT 1,"
    "  paused INTEGER NOT NULL DEFAULT 0,"
    "  stopwords_set INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE stopwords("
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  position INTEGER NOT NULL,"
    "  word TEXT NOT NULL,"
    "  PRIMARY KEY(repository, position));"
    "CREATE TABLE index_queue("
    "  entry INTEGER PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,"
    "  repository INTEGER NOT NULL);"
    "CREATE TABLE audit_logs("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  name TEXT NOT NULL,"
    "  created INTEGER NOT NULL,"
    "  UNIQUE(repository, name));"
    "CREATE TABLE audit_events("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  log INTEGER REFERENCES audit_logs(id) ON DELETE CASCADE,"
    "  time INTEGER NOT NULL,"
    "  account TEXT NOT NULL,"
    "  action TEXT NOT NULL,"
    "  detail TEXT NOT NULL);",
    // 6 -> 7: electronic files' types and the pages of documents
    "CREATE TABLE electronic_files("
    "  entry INTEGER PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,"
    "  mimetype TEXT NOT NULL DEFAULT '',"
    "  extension TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE pages("
    "  id INTEGER PRIMARY KEY,"
    "  entry INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  page_key TEXT NOT NULL UNIQUE,"
    "  flags INTEGER NOT NULL DEFAULT 0,"
    "  image INTEGER REFERENCES contents(id),"
    "  text INTEGER REFERENCES contents(id),"
    "  locations INTEGER REFERENCES contents(id),"
    "  thumbnail INTEGER REFERENCES contents(id));"
    "CREATE INDEX pages_entry ON pages(entry, position);",
    // 7 -> 8: persistent locks, link types, version control and version groups
    "CREATE TABLE plocks("
    "  entry INTEGER PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  token TEXT NOT NULL UNIQUE,"
    "  sid TEXT NOT NULL,"
    "  comment TEXT NOT NULL DEFAULT '',"
    "  created INTEGER NOT NULL);"
    "CREATE TABLE link_types("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  source TEXT NOT NULL,"
    "  target TEXT NOT NULL,"
    "  description TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE version_control("
    "  entry INTEGER PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,"
    "  checked_out INTEGER NOT NULL DEFAULT 0,"
    "  holder_sid TEXT NOT NULL DEFAULT '',"
    "  holder_session TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE versions("
    "  entry INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,"
    "  number INTEGER NOT NULL,"
    "  label TEXT,"
    "  comment TEXT NOT NULL DEFAULT '',"
    "  created INTEGER NOT NULL,"
    "  creator_sid TEXT NOT NULL,"
    "  color INTEGER NOT NULL,"
    "  content INTEGER,"
    "  PRIMARY KEY(entry, number));"
    "CREATE TABLE version_groups("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id));"
    "CREATE TABLE version_group_members("
    "  entry INTEGER PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,"
    "  grp INTEGER NOT NULL REFERENCES version_groups(id) ON DELETE CASCADE,"
    "  version INTEGER NOT NULL,"
    "  notes TEXT NOT NULL DEFAULT '',"
    "  UNIQUE(grp, version));",
    // 8 -> 9: a folder's contents in the name order with the fields its
    // listings read most (the id, name, type, link and content), so a
    // listing window reads the index alone, not the entry's row for each
    // (the plain parent makes the index cover the folder's condition)
    "CREATE INDEX entries_listing ON entries(repository, ifnull(parent, 0), name COLLATE NOCASE, type, link_to,"
    " content, parent);",
    // 9 -> 10: the contents a change let go, for their removal once it
    // committed, and the indexes that tell whether anything still holds one
    "CREATE TABLE released_contents(id INTEGER PRIMARY KEY);"
    "CREATE INDEX entries_content ON entries(content) WHERE content IS NOT NULL;"
    "CREATE INDEX versions_content ON versions(content) WHERE content IS NOT NULL;"
    "CREATE INDEX pages_image ON pages(image) WHERE image IS NOT NULL;"
    "CREATE INDEX pages_text ON pages(text) WHERE text IS NOT NULL;"
    "CREATE INDEX pages_locations ON pages(locations) WHERE locations IS NOT NULL;"
    "CREATE INDEX pages_thumbnail ON pages(thumbnail) WHERE thumbnail IS NOT NULL;"
    "CREATE TRIGGER entries_content_changed AFTER UPDATE OF content ON entries WHEN OLD.content IS NOT NULL "
    "BEGIN INSERT OR IGNORE INTO released_contents(id) VALUES(OLD.content); END;"
    "CREATE TRIGGER entries_deleted AFTER DELETE ON entries WHEN OLD.content IS NOT NULL "
    "BEGIN INSERT OR IGNORE INTO released_contents(id) VALUES(OLD.content); END;"
    "CREATE TRIGGER versions_content_changed AFTER UPDATE OF content ON versions WHEN OLD.content IS NOT NULL "
    "BEGIN INSERT OR IGNORE INTO released_contents(id) VALUES(OLD.content); END;"
    "CREATE TRIGGER versions_deleted AFTER DELETE ON versions WHEN OLD.content IS NOT NULL "
    "BEGIN INSERT OR IGNORE INTO released_contents(id) VALUES(OLD.content); END;"
    "CREATE TRIGGER pages_contents_changed AFTER UPDATE OF image, text, locations, thumbnail ON pages "
    "BEGIN INSERT OR IGNORE INTO released_contents(id) SELECT value FROM (SELECT OLD.image AS value UNION ALL "
    "SELECT OLD.text UNION ALL SELECT OLD.locations UNION ALL SELECT OLD.thumbnail) WHERE value IS NOT NULL; END;"
    "CREATE TRIGGER pages_deleted AFTER DELETE ON pages "
    "BEGIN INSERT OR IGNORE INTO released_contents(id) SELECT value FROM (SELECT OLD.image AS value UNION ALL "
    "SELECT OLD.text UNION ALL SELECT OLD.locations UNION ALL SELECT OLD.thumbnail) WHERE value IS NOT NULL; END;",
    // 10 -> 11: the outside databases' tables registered for the query
    // language
    "CREATE TABLE query_external_tables("
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  name TEXT NOT NULL,"
    "  server TEXT NOT NULL DEFAULT '',"
    "  dbname TEXT NOT NULL DEFAULT '',"
    "  schema TEXT NOT NULL DEFAULT '',"
    "  tbl TEXT NOT NULL DEFAULT '',"
    "  is_oracle INTEGER NOT NULL DEFAULT 0,"
    "  PRIMARY KEY(repository, name));",
    // 11 -> 12: the values of the page images, read once when each is put
    "CREATE TABLE page_images("
    "  content INTEGER PRIMARY KEY REFERENCES contents(id) ON DELETE CASCADE,"
    "  width INTEGER NOT NULL,"
    "  height INTEGER NOT NULL,"
    "  xdpi INTEGER NOT NULL,"
    "  ydpi INTEGER NOT NULL,"
    "  bpp INTEGER NOT NULL);",
    // 12 -> 13: the annotations of the pages
    "CREATE TABLE annotations("
    "  id INTEGER PRIMARY KEY,"
    "  page INTEGER NOT NULL REFERENCES pages(id) ON DELETE CASCADE,"
    "  type INTEGER NOT NULL,"
    "  creator TEXT NOT NULL,"
    "  created INTEGER NOT NULL,"
    "  modified INTEGER NOT NULL,"
    "  protected INTEGER NOT NULL,"
    "  private INTEGER NOT NULL,"
    "  comment TEXT,"
    "  body TEXT NOT NULL);"
    "CREATE INDEX annotations_page ON annotations(page, id);",
    // 13 -> 14: the recycle bin (the top entry of each deleted tree, where
    // it was and who deleted it; every entry of those trees) and the links
    // between entries with their notes
    "CREATE TABLE recycle_bin("
    "  entry INTEGER PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  name TEXT NOT NULL,"
    "  path TEXT NOT NULL,"
    "  deleted INTEGER NOT NULL,"
    "  sid TEXT NOT NULL,"
    "  username TEXT NOT NULL);"
    "CREATE INDEX recycle_bin_deleter ON recycle_bin(repository, sid COLLATE NOCASE);"
    "CREATE TABLE recycled_entries("
    "  entry INTEGER PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,"
    "  top INTEGER NOT NULL REFERENCES recycle_bin(entry) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL);"
    "CREATE INDEX recycled_entries_top ON recycled_entries(top, position);"
    "CREATE TABLE entry_links("
    "  source INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,"
    "  link_type INTEGER NOT NULL REFERENCES link_types(id) ON DELETE CASCADE,"
    "  target INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,"
    "  comment TEXT NOT NULL DEFAULT '',"
    "  PRIMARY KEY(source, link_type, target));"
    "CREATE INDEX entry_links_target ON entry_links(target);",
    // 14 -> 15: the full-text index of entry names, field values and page
    // texts: search_rows holds each indexed text (page NULL for a name or
    // a field value, field 0 for a name or a page), search_index is its
    // FTS5 index, kept by the triggers in the transaction of every change;
    // search_terms lists the index's words (the fuzzy forms)
    "CREATE TABLE search_rows("
    "  id INTEGER PRIMARY KEY,"
    "  entry INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,"
    "  page INTEGER REFERENCES pages(id) ON DELETE CASCADE,"
    "  field INTEGER NOT NULL DEFAULT 0,"
    "  body TEXT NOT NULL);"
    "CREATE INDEX search_rows_entry ON search_rows(entry, field);"
    "CREATE INDEX search_rows_page ON search_rows(page) WHERE page IS NOT NULL;"
    "CREATE VIRTUAL TABLE search_index USING fts5(body, content='search_rows', content_rowid='id',"
    " tokenize='ascii');"
    "CREATE VIRTUAL TABLE search_terms USING fts5vocab(search_index, 'row');"
    "CREATE TRIGGER search_rows_added AFTER INSERT ON search_rows "
    "BEGIN INSERT INTO search_index(rowid, body) VALUES(NEW.id, NEW.body); END;"
    "CREATE TRIGGER search_rows_removed AFTER DELETE ON search_rows "
    "BEGIN INSERT INTO search_index(search_index, rowid, body) VALUES('delete', OLD.id, OLD.body); END;"
    "CREATE TRIGGER search_rows_changed AFTER UPDATE OF body ON search_rows "
    "BEGIN INSERT INTO search_index(search_index, rowid, body) VALUES('delete', OLD.id, OLD.body);"
    " INSERT INTO search_index(rowid, body) VALUES(NEW.id, NEW.body); END;"
    "CREATE TRIGGER search_entry_added AFTER INSERT ON entries "
    "BEGIN INSERT INTO search_rows(entry, page, field, body) VALUES(NEW.id, NULL, 0, NEW.name); END;"
    "CREATE TRIGGER search_entry_renamed AFTER UPDATE OF name ON entries "
    "BEGIN UPDATE search_rows SET body = NEW.name WHERE entry = NEW.id AND page IS NULL AND field = 0; END;"
    "CREATE TRIGGER search_field_added AFTER INSERT ON entry_field_values "
    "BEGIN INSERT INTO search_rows(entry, page, field, body) VALUES(NEW.entry, NULL, NEW.field, NEW.value); END;"
    "CREATE TRIGGER search_field_removed AFTER DELETE ON entry_field_values "
    "BEGIN DELETE FROM search_rows WHERE id = (SELECT id FROM search_rows WHERE entry = OLD.entry AND"
    " field = OLD.field AND page IS NULL AND body = OLD.value LIMIT 1); END;"
    "CREATE TRIGGER search_field_changed AFTER UPDATE OF value ON entry_field_values "
    "BEGIN UPDATE search_rows SET body = NEW.value WHERE id = (SELECT id FROM search_rows WHERE entry = OLD.entry"
    " AND field = OLD.field AND page IS NULL AND body = OLD.value LIMIT 1); END;"
    "INSERT INTO search_rows(entry, page, field, body) SELECT id, NULL, 0, name FROM entries;"
    "INSERT INTO search_rows(entry, page, field, body) SELECT entry, NULL, field, value FROM entry_field_values;",
    // 15 -> 16: the access-control lists of entries and template fields
    // (field 0: a repository's default list for fields)
    "CREATE TABLE entry_acls("
    "  entry INTEGER PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,"
    "  inherits INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE entry_aces("
    "  entry INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  trustee TEXT NOT NULL,"
    "  scope INTEGER NOT NULL,"
    "  allowed INTEGER NOT NULL,"
    "  denied INTEGER NOT NULL,"
    "  PRIMARY KEY(entry, position));"
    "CREATE TABLE field_acls("
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  field INTEGER NOT NULL,"
    "  PRIMARY KEY(repository, field));"
    "CREATE TABLE field_aces("
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  field INTEGER NOT NULL,"
    "  position INTEGER NOT NULL,"
    "  trustee TEXT NOT NULL,"
    "  scope INTEGER NOT NULL DEFAULT 0,"
    "  allowed INTEGER NOT NULL,"
    "  denied INTEGER NOT NULL,"
    "  PRIMARY KEY(repository, field, position));"
    "CREATE TRIGGER fields_acl_deleted AFTER DELETE ON fields BEGIN "
    "DELETE FROM field_aces WHERE repository = OLD.repository AND field = OLD.id; "
    "DELETE FROM field_acls WHERE repository = OLD.repository AND field = OLD.id; END;",
    // 16 -> 17: the access-control lists of volumes and templates (0: a
    // repository's default list for new volumes, or for templates)
    "CREATE TABLE volume_acls("
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  volume INTEGER NOT NULL,"
    "  PRIMARY KEY(repository, volume));"
    "CREATE TABLE volume_aces("
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  volume INTEGER NOT NULL,"
    "  position INTEGER NOT NULL,"
    "  trustee TEXT NOT NULL,"
    "  scope INTEGER NOT NULL DEFAULT 0,"
    "  allowed INTEGER NOT NULL,"
    "  denied INTEGER NOT NULL,"
    "  PRIMARY KEY(repository, volume, position));"
    "CREATE TABLE template_acls("
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  template INTEGER NOT NULL,"
    "  PRIMARY KEY(repository, template));"
    "CREATE TABLE template_aces("
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  template INTEGER NOT NULL,"
    "  position INTEGER NOT NULL,"
    "  trustee TEXT NOT NULL,"
    "  scope INTEGER NOT NULL DEFAULT 0,"
    "  allowed INTEGER NOT NULL,"
    "  denied INTEGER NOT NULL,"
    "  PRIMARY KEY(repository, template, position));"
    "CREATE TRIGGER volumes_acl_deleted AFTER DELETE ON volumes BEGIN "
    "DELETE FROM volume_aces WHERE repository = OLD.repository AND volume = OLD.id; "
    "DELETE FROM volume_acls WHERE repository = OLD.repository AND volume = OLD.id; END;"
    "CREATE TRIGGER templates_acl_deleted AFTER DELETE ON templates BEGIN "
    "DELETE FROM template_aces WHERE repository = OLD.repository AND template = OLD.id; "
    "DELETE FROM template_acls WHERE repository = OLD.repository AND template = OLD.id; END;",
    // 17 -> 18: the files of attachment annotations, and the repository's
    // public and personal stamps (a personal one belongs to its owner's SID;
    // owner '' for a public one)
    "CREATE TABLE attachment_bodies("
    "  annotation INTEGER PRIMARY KEY REFERENCES annotations(id) ON DELETE CASCADE,"
    "  content INTEGER NOT NULL REFERENCES contents(id));"
    "CREATE TRIGGER attachment_bodies_changed AFTER UPDATE OF content ON attachment_bodies "
    "BEGIN INSERT OR IGNORE INTO released_contents(id) VALUES(OLD.content); END;"
    "CREATE TRIGGER attachment_bodies_deleted AFTER DELETE ON attachment_bodies "
    "BEGIN INSERT OR IGNORE INTO released_contents(id) VALUES(OLD.content); END;"
    "CREATE TABLE stamps("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  public INTEGER NOT NULL,"
    "  owner TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(repository, public, owner, name));"
    // the texts a sticky note that keeps its history had before (written by
    // `writer` at `written`; `replaced_by` changed it)
    "CREATE TABLE sticky_note_revisions("
    "  annotation INTEGER NOT NULL REFERENCES annotations(id) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  written INTEGER NOT NULL,"
    "  writer TEXT NOT NULL,"
    "  text TEXT NOT NULL,"
    "  replaced_by TEXT NOT NULL,"
    "  PRIMARY KEY(annotation, position));",
    // 18 -> 19: a document's pages with their image and text, so that a
    // search's statistics sum many documents' pages from the index alone
    "CREATE INDEX pages_entry_contents ON pages(entry, image, text);",
    // 19 -> 20: trustees: groups beside the accounts (a group is an
    // account row that never logs in), the settings users and groups
    // carry, group membership, trustee tags, attributes and watermarks
    // (keyed by the trustee's SID text, so that a domain account's are kept
    // alike), user areas with their entries, the security settings of
    // domain accounts and the domain accounts linked to trustees
    "ALTER TABLE accounts ADD COLUMN is_group INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE trustee_settings("
    "  account INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,"
    "  description TEXT NOT NULL DEFAULT '',"
    "  flags INTEGER NOT NULL DEFAULT 0,"
    "  privileges INTEGER NOT NULL DEFAULT 0,"
    "  features INTEGER NOT NULL DEFAULT 0,"
    "  read_only INTEGER NOT NULL DEFAULT 0,"
    "  audit_mask INTEGER NOT NULL DEFAULT 0,"
    "  audit_assigned INTEGER NOT NULL DEFAULT 0,"
    "  temp_password INTEGER NOT NULL DEFAULT 0,"
    "  password_changed INTEGER,"
    "  last_logon INTEGER,"
    "  last_logout INTEGER);"
    "CREATE TABLE group_members("
    "  grp INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    "  member INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    "  PRIMARY KEY(grp, member));"
    "CREATE INDEX group_members_member ON group_members(member);"
    "CREATE TABLE trustee_tags("
    "  owner TEXT NOT NULL,"
    "  tag INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,"
    "  PRIMARY KEY(owner, tag));"
    "CREATE TABLE trustee_attributes("
    "  owner TEXT NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  value TEXT NOT NULL,"
    "  PRIMARY KEY(owner, name));"
    "CREATE TABLE watermarks("
    "  owner TEXT NOT NULL,"
    "  text TEXT NOT NULL,"
    "  PRIMARY KEY(owner, text));"
    "CREATE TABLE user_areas("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  owner TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  UNIQUE(repository, owner, name));"
    "CREATE TABLE user_area_entries("
    "  area INTEGER NOT NULL REFERENCES user_areas(id) ON DELETE CASCADE,"
    "  entry INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,"
    "  PRIMARY KEY(area, entry));"
    "CREATE TABLE domain_accounts("
    "  sid TEXT PRIMARY KEY COLLATE NOCASE,"
    "  secured INTEGER NOT NULL DEFAULT 0,"
    "  granted INTEGER NOT NULL DEFAULT 0,"
    "  denied INTEGER NOT NULL DEFAULT 0,"
    "  privileges INTEGER NOT NULL DEFAULT 0,"
    "  features INTEGER NOT NULL DEFAULT 0,"
    "  read_only INTEGER NOT NULL DEFAULT 0,"
    "  audit_mask INTEGER NOT NULL DEFAULT 0,"
    "  audit_assigned INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE linked_accounts("
    "  account INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    "  sid TEXT NOT NULL COLLATE NOCASE,"
    "  PRIMARY KEY(account, sid));",
    // 20 -> 21: audit reasons and the activity log
    "CREATE TABLE audit_reasons("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  owner TEXT NOT NULL COLLATE NOCASE,"
    "  trustee INTEGER REFERENCES accounts(id) ON DELETE CASCADE,"
    "  event INTEGER NOT NULL,"
    "  text TEXT NOT NULL DEFAULT '',"
    "  disabled INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX audit_reasons_owner ON audit_reasons(repository, owner, event);"
    "CREATE TABLE activities("
    "  asn INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  event INTEGER NOT NULL,"
    "  time INTEGER NOT NULL,"
    "  sid TEXT NOT NULL,"
    "  etype INTEGER NOT NULL,"
    "  guid TEXT NOT NULL, entry INTEGER NOT NULL, path TEXT NOT NULL,"
    "  parent_guid TEXT NOT NULL, parent INTEGER NOT NULL,"
    "  guid2 TEXT, entry2 INTEGER, path2 TEXT, parent_guid2 TEXT, parent2 INTEGER,"
    "  target_guid TEXT, target INTEGER);"
    "CREATE INDEX activities_guid ON activities(repository, guid, asn);"
    "CREATE INDEX activities_guid2 ON activities(repository, guid2, asn);",
    // 21 -> 22: records management: the records vocabulary (cycles with
    // their periods, events, cutoff criteria with their events, locations,
    // retention schedules with their transfers), the records state of
    // record series, folders and records, their event dates, and freezes
    // (dates in seconds of OLE automation dates)
    "CREATE TABLE rm_cycles("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  code TEXT NOT NULL,"
    "  type TEXT NOT NULL,"
    "  description TEXT NOT NULL DEFAULT '',"
    "  UNIQUE(repository, code));"
    "CREATE TABLE rm_cycle_periods("
    "  cycle INTEGER NOT NULL REFERENCES rm_cycles(id) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  ord INTEGER NOT NULL,"
    "  description TEXT NOT NULL DEFAULT '',"
    "  PRIMARY KEY(cycle, position));"
    "CREATE TABLE rm_events("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  name TEXT NOT NULL,"
    "  description TEXT NOT NULL DEFAULT '',"
    "  UNIQUE(repository, name));"
    "CREATE TABLE rm_cutoff_criteria("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  name TEXT NOT NULL,"
    "  type TEXT NOT NULL,"
    "  cycle INTEGER NOT NULL DEFAULT 0,"
    "  description TEXT NOT NULL DEFAULT '',"
    "  UNIQUE(repository, name));"
    "CREATE TABLE rm_cutoff_events("
    "  criterion INTEGER NOT NULL REFERENCES rm_cutoff_criteria(id) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  event INTEGER NOT NULL,"
    "  PRIMARY KEY(criterion, position));"
    "CREATE TABLE rm_locations("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  name TEXT NOT NULL,"
    "  description TEXT NOT NULL DEFAULT '',"
    "  email1 TEXT NOT NULL DEFAULT '', email2 TEXT NOT NULL DEFAULT '',"
    "  phone1 TEXT NOT NULL DEFAULT '', phone2 TEXT NOT NULL DEFAULT '',"
    "  fax TEXT NOT NULL DEFAULT '', address TEXT NOT NULL DEFAULT '',"
    "  contact1 TEXT NOT NULL DEFAULT '', contact2 TEXT NOT NULL DEFAULT '',"
    "  UNIQUE(repository, name));"
    "CREATE TABLE rm_schedules("
    "  id INTEGER PRIMARY KEY,"
    "  repository INTEGER NOT NULL REFERENCES repositories(id),"
    "  name TEXT NOT NULL,"
    "  code TEXT NOT NULL DEFAULT '',"
    "  description TEXT NOT NULL DEFAULT '',"
    "  retention INTEGER NOT NULL DEFAULT 0,"
    "  require_superseded INTEGER NOT NULL DEFAULT 0,"
    "  final_action INTEGER NOT NULL DEFAULT 3,"
    "  keep_metadata INTEGER NOT NULL DEFAULT 4,"
    "  final_location INTEGER NOT NULL DEFAULT 0,"
    "  alt_schedule INTEGER NOT NULL DEFAULT 0,"
    "  trigger_event INTEGER NOT NULL DEFAULT 0,"
    "  UNIQUE(repository, name));"
    "CREATE TABLE rm_transfers("
    "  id INTEGER PRIMARY KEY,"
    "  schedule INTEGER NOT NULL REFERENCES rm_schedules(id) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  location INTEGER NOT NULL DEFAULT 0,"
    "  duration INTEGER NOT NULL DEFAULT 0,"
    "  instructions INTEGER NOT NULL DEFAULT 4,"
    "  description TEXT);"
    "CREATE TABLE rm_entries("
    "  entry INTEGER PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,"
    "  review_cycle INTEGER NOT NULL DEFAULT 0,"
    "  authority TEXT NOT NULL DEFAULT '',"
    "  is_closed INTEGER NOT NULL DEFAULT 0,"
    "  permanent INTEGER NOT NULL DEFAULT 0,"
    "  schedule INTEGER NOT NULL DEFAULT 0,"
    "  cutoff_criterion INTEGER NOT NULL DEFAULT 0,"
    "  location INTEGER NOT NULL DEFAULT 1,"
    "  filing_date INTEGER,"
    "  trigger_date INTEGER,"
    "  cutoff_date INTEGER,"
    "  final_date INTEGER,"
    "  dispositioned INTEGER NOT NULL DEFAULT 0,"
    "  last_review_date INTEGER,"
    "  reviewer TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE rm_event_dates("
    "  entry INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,"
    "  event INTEGER NOT NULL,"
    "  date INTEGER NOT NULL,"
    "  PRIMARY KEY(entry, event));"
    "CREATE TABLE rm_freezes("
    "  entry INTEGER PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,"
    "  reason TEXT NOT NULL DEFAULT '',"
    "  placed INTEGER NOT NULL);",
    // 22 -> 23: the place of each indexed text (its entry and field) by its
    // id, so that a search's pass over the index's matches reads these
    // small rows and not the texts' own
    "CREATE INDEX search_rows_place ON search_rows(id, entry, field);",
    // 23 -> 24: each document's count of pages and the lengths of their
    // images and texts, kept by the pages' own changes, so that a search's
    // statistics read one row a document (the index of the pages with
    // their contents served only that sum)
    "CREATE TABLE document_pages("
    "  entry INTEGER PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,"
    "  pages INTEGER NOT NULL,"
    "  image_size INTEGER NOT NULL,"
    "  text_size INTEGER NOT NULL);"
    "INSERT INTO document_pages(entry, pages, image_size, text_size) "
    "  SELECT p.entry, count(*), ifnull(sum(i.length), 0), ifnull(sum(t.length), 0) FROM pages p "
    "  LEFT JOIN contents i ON i.id = p.image LEFT JOIN contents t ON t.id = p.text GROUP BY p.entry;"
    // A page counted in (sign 1) or out (-1) of its document's sums: the
    // one place of the arithmetic for the pages' triggers.
    "CREATE VIEW document_page_changes(entry, sign, image, text) AS SELECT NULL, NULL, NULL, NULL WHERE 0;"
    "CREATE TRIGGER document_page_counted INSTEAD OF INSERT ON document_page_changes BEGIN"
    "  INSERT OR IGNORE INTO document_pages(entry, pages, image_size, text_size)"
    "    SELECT NEW.entry, 0, 0, 0 WHERE NEW.sign > 0;"
    "  UPDATE document_pages SET pages = pages + NEW.sign,"
    "    image_size = image_size + NEW.sign * ifnull((SELECT length FROM contents WHERE id = NEW.image), 0),"
    "    text_size = text_size + NEW.sign * ifnull((SELECT length FROM contents WHERE id = NEW.text), 0)"
    "  WHERE entry = NEW.entry;"
    "END;"
    "CREATE TRIGGER document_pages_added AFTER INSERT ON pages BEGIN"
    "  INSERT INTO document_page_changes VALUES(NEW.entry, 1, NEW.image, NEW.text);"
    "END;"
    "CREATE TRIGGER document_pages_removed AFTER DELETE ON pages BEGIN"
    "  INSERT INTO document_page_changes VALUES(OLD.entry, -1, OLD.image, OLD.text);"
    "END;"
    "CREATE TRIGGER document_pages_changed AFTER UPDATE OF entry, image, text ON pages BEGIN"
    "  INSERT INTO document_page_changes VALUES(OLD.entry, -1, OLD.image, OLD.text), (NEW.entry, 1, NEW.image, NEW.text);"
    "END;"
    "DROP INDEX pages_entry_contents;",
    // 24 -> 25: the index's words are folded for every script (case and
    // diacritics, FTS5's unicode61 tokenizer), so it is made again with
    // that tokenizer; and the engine's accounts and groups take the
    // repository's own SID form (S-1-9-12246189-a-b-c-0-id), which every
    // stored SID of the older form (S-1-5-21-a-b-c-(1000+id)) follows
    "DROP TABLE search_terms;"
    "DROP TABLE search_index;"
    "CREATE VIRTUAL TABLE search_index USING fts5(body, content='search_rows', content_rowid='id',"
    " tokenize='unicode61 remove_diacritics 2');"
    "CREATE VIRTUAL TABLE search_terms USING fts5vocab(search_index, 'row');"
    "INSERT INTO search_index(search_index) VALUES('rebuild');"
    "CREATE TEMP TABLE sid_forms AS SELECT 'S-1-5-21-' || a || '-' AS old, 'S-1-9-12246189-' || a || '-0-' AS new "
    "  FROM (SELECT ifnull((SELECT value FROM meta WHERE key = 'sid-authority'), '0-0-0') AS a);"
    HV_OLD_SID("activities", "sid") HV_OLD_SID("recycle_bin", "sid") HV_OLD_SID("plocks", "sid")
    HV_OLD_SID("version_control", "holder_sid") HV_OLD_SID("versions", "creator_sid")
    HV_OLD_SID("annotations", "creator") HV_OLD_SID("stamps", "owner")
    HV_OLD_SID("sticky_note_revisions", "writer") HV_OLD_SID("sticky_note_revisions", "replaced_by")
    HV_OLD_SID("entry_aces", "trustee") HV_OLD_SID("field_aces", "trustee") HV_OLD_SID("volume_aces", "trustee")
    HV_OLD_SID("template_aces", "trustee") HV_OLD_SID("trustee_tags", "owner")
    HV_OLD_SID("trustee_attributes", "owner") HV_OLD_SID("watermarks", "owner") HV_OLD_SID("user_areas", "owner")
    HV_OLD_SID("audit_reasons", "owner") HV_OLD_SID("rm_entries", "reviewer")
    "DROP TABLE temp.sid_forms;",
    // 25 -> 26: who could browse an activity's entry (and its second
    // entry) when it happened, kept with the row: the log outlives the
    // places and lists its entries had (rights.h, BrowseChainOf)
    "ALTER TABLE activities ADD COLUMN browse TEXT;"
    "ALTER TABLE activities ADD COLUMN browse2 TEXT;",
};
#undef HV_OLD_SID
static_assert(std::size(kMigrations) == Store::kSchemaVersion);

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Account ReadAccount(const Statement& s) {
  Account a;
  a.id = s.Int(0);
  a.name = s.Text(1);
  a.principal = s.Text(2);
  a.salt = s.Blob(3);
  a.hash = s.Blob(4);
  a.iterations = static_cast<int>(s.Int(5));
  a.administrator = s.Int(6) != 0;
  a.group = s.Int(7) != 0;
  return a;
}

constexpr const char* kAccountColumns = "SELECT id, name, principal, salt, hash, iterations, administrator, is_group FROM accounts";

// A random (version 4) GUID text, lower case, without braces.
std::string NewGuidText() {
  std::string g = HexText(RandomBytes(16));
  g[12] = '4';
  g[16] = "89ab"[static_cast<unsigned char>(g[16]) % 4];
  return g.substr(0, 8) + "-" + g.substr(8, 4) + "-" + g.substr(12, 4) + "-" + g.substr(16, 4) + "-" + g.substr(20);
}

// Gives every repository without one the root of its entry tree (no
// parent, an empty name), so that reading a tree never has to write it.
void AddMissingRoots(sqlite3* db) {
  std::vector<std::pair<int64_t, int64_t>> missing;  // (repository, created)
  {
    Statement s(db,
                "SELECT id, created FROM repositories r WHERE NOT EXISTS "
                "(SELECT 1 FROM entries e WHERE e.repository = r.id AND e.parent IS NULL)");
    while (s.Step()) missing.emplace_back(s.Int(0), s.Int(1));
  }
  for (const auto& [repository, created] : missing) {
    Statement add(db,
                  "INSERT INTO entries(repository, parent, name, type, guid, created, modified) "
                  "VALUES(?, NULL, '', 0, ?, ?, ?)");
    add.Bind(1, repository).Bind(2, NewGuidText()).Bind(3, created).Bind(4, created);
    add.Step();
  }
}

}  // namespace

// The pages each connection keeps (in KiB): a listing of a large folder
// steps over more pages than SQLite's default 2 MiB holds, and each page
// read again from the file is a system call and a copy.
constexpr const char* kCacheSize = "PRAGMA cache_size=-16384";

// The database folder is its owner's alone: the folder 0700, the database
// and its journal files 0600 (SQLite gives its WAL and shared-memory files
// the database file's mode, so the file is made 0600 before SQLite opens
// it).  A folder made by an older engine is tightened when it is opened.
static void MakePrivate(const std::filesystem::path& folder, bool create) {
  ::chmod(folder.c_str(), 0700);
  const std::filesystem::path file = folder / "engine.db";
  if (create) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((file.string() + suffix).c_str(), 0600);
}

std::string AccountSidText(const std::string& authority, int64_t account) {
  return std::string(kRepositorySidStart) + authority + "-0-" + std::to_string(account);
}

std::optional<int64_t> AccountOfSidText(const std::string& authority, std::string_view sid) {
  const std::string start = std::string(kRepositorySidStart) + authority + "-0-";
  if (sid.size() <= start.size() || sid.size() > start.size() + 18) return std::nullopt;
  for (size_t i = 0; i < start.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(sid[i])) != static_cast<unsigned char>(start[i])) return std::nullopt;
  int64_t id = 0;
  for (char c : sid.substr(start.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  if (id < 1 || (sid[start.size()] == '0')) return std::nullopt;
  return id;
}

std::unique_ptr<Store> Store::Open(const std::filesystem::path& folder, bool create) {
  const std::filesystem::path file = folder / "engine.db";
  std::error_code ec;
  if (!create && !std::filesystem::exists(file, ec)) throw StoreError("no engine database in " + folder.string());
  MakePrivate(folder, create);
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw StoreError("cannot open " + file.string() + ": " + text);
  }
  std::unique_ptr<Store> store(new Store(folder, db));
  store->Exec("PRAGMA journal_mode=WAL");
  store->Exec("PRAGMA synchronous=FULL");
  store->GroupCommits();
  store->Exec("PRAGMA foreign_keys=ON");
  store->Exec(kCacheSize);
  sqlite3_busy_timeout(db, 5000);
  InstallRightsFunctions(db);
  store->Migrate();
  ContentStore(folder / "content").RemoveLeftovers();
  return store;
}

Store::Store(std::filesystem::path folder, sqlite3* db)
    : folder_(std::move(folder)), db_(db), statements_(std::make_unique<StatementCache>()) {}

Store::~Store() {
  // Kept statements would keep the connections from closing.
  statements_.reset();
  readerStatements_.reset();
  sqlite3_close(reader_);
  sqlite3_close(db_);
  if (journal_ >= 0) ::close(journal_);
}

sqlite3* Store::OpenReadingConnection() const {
  const std::filesystem::path file = folder_ / "engine.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kCacheSize, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw StoreError("cannot open " + file.string() + " for reading: " + text);
  }
  sqlite3_busy_timeout(db, 5000);
  InstallRightsFunctions(db);
  return db;
}


void Store::GroupCommits() {
  sqlite3_stmt* mode = nullptr;
  const bool wal = sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
                   sqlite3_step(mode) == SQLITE_ROW && sqlite3_column_text(mode, 0) != nullptr &&
                   std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal") == 0;
  sqlite3_finalize(mode);
  if (!wal) return;
  // The journal exists while the connection is open (SQLite removes it
  // only at the last close); its name in the folder, and the folder's
  // entry for it, are made durable once, here.
  const std::filesystem::path journal = folder_ / "engine.db-wal";
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = ::fdatasync(fd) == 0 && folder >= 0 && ::fsync(folder) == 0;
  if (folder >= 0) ::close(folder);
  if (!synced) {
    ::close(fd);
    return;
  }
  // NORMAL in WAL mode: a commit writes the journal without a sync, a
  // checkpoint still syncs the journal before it copies it into the
  // database and the database before the journal starts again.
  Exec("PRAGMA synchronous=NORMAL");
  journal_ = fd;
  sqlite3_commit_hook(
      db_,
      [](void* store) {
        static_cast<Store*>(store)->unsynced_ = true;
        return 0;
      },
      this);
}

void Store::WaitDurable(uint64_t ticket, bool report) {
  std::unique_lock hold(syncMutex_);
  while (durable_ < ticket && !syncFailed_) {
    if (syncing_) {
      syncEnded_.wait(hold);
      continue;
    }
    // Every commit counted so far has written its journal pages: the sync
    // about to begin covers them all.
    const uint64_t covered = committed_.load();
    syncing_ = true;
    hold.unlock();
    const bool synced = ::fdatasync(journal_) == 0;
    hold.lock();
    syncing_ = false;
    if (synced)
      durable_ = std::max(durable_, covered);
    else
      syncFailed_ = true;
    syncEnded_.notify_all();
  }
  if (durable_ < ticket && report) throw StoreError("the journal could not be synced: changes may not be on the disk");
}

Store::Held::Held(Store& store, Which which)
    : store_(store), which_(which), lock_(which == kReader ? store.readerMutex_ : store.mutex_) {
  if (which == kReader && store.reader_ == nullptr) {
    store.reader_ = store.OpenReadingConnection();
    store.readerStatements_ = std::make_unique<StatementCache>();
  }
  std::tie(previousDb_, previousCache_) =
      which == kReader ? StatementCache::MakeCurrent(store.reader_, store.readerStatements_.get())
                       : StatementCache::MakeCurrent(store.db_, store.statements_.get());
}

Store::Held::~Held() noexcept(false) {
  StatementCache::MakeCurrent(previousDb_, previousCache_);
  if (which_ != kMain || !store_.unsynced_) return;
  store_.unsynced_ = false;
  const uint64_t ticket = ++store_.committed_;
  lock_.unlock();
  store_.WaitDurable(ticket, std::uncaught_exceptions() == 0);
}

void Store::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "?";
    sqlite3_free(error);
    throw StoreError(text);
  }
}

int Store::SchemaVersion() {
  Held held(*this);
  Statement s(db_, "PRAGMA user_version");
  return s.Step() ? static_cast<int>(s.Int(0)) : 0;
}

void Store::Migrate() {
  int version = SchemaVersion();
  if (version > kSchemaVersion)
    throw StoreError("the database has schema version " + std::to_string(version) + ", newer than this engine's " +
                     std::to_string(kSchemaVersion));
  Held held(*this);
  for (; version < kSchemaVersion; ++version) {
    Transaction t(db_);
    Exec(kMigrations[version]);
    Exec(("PRAGMA user_version=" + std::to_string(version + 1)).c_str());
    t.Commit();
  }
  // A database whose trees were rooted on first use (by older engines)
  // gets the roots its repositories are still missing (each insert its own
  // commit: one left out by a kill is made at the next opening).
  AddMissingRoots(db_);
}

std::optional<std::string> Store::Meta(const std::string& key) {
  Held held(*this);
  Statement s(db_, "SELECT value FROM meta WHERE key = ?");
  s.Bind(1, key);
  if (!s.Step()) return std::nullopt;
  return s.Text(0);
}

void Store::SetMeta(const std::string& key, const std::string& value) {
  Held held(*this);
  Statement s(db_, "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  s.Bind(1, key).Bind(2, value);
  s.Step();
}

Repository Store::AddRepository(const std::string& name, const std::string& asciiName) {
  Repository r{0, name, asciiName, NewGuidText()};
  Held held(*this);
  Transaction t(db_);
  Statement s(db_, "INSERT INTO repositories(name, ascii_name, guid, created) VALUES(?, ?, ?, ?)");
  s.Bind(1, name).Bind(2, asciiName).Bind(3, r.guid).Bind(4, NowSeconds());
  try {
    s.Step();
  } catch (const StoreError&) {
    throw StoreError("a repository named \"" + name + "\" exists already");
  }
  r.id = sqlite3_last_insert_rowid(db_);
  AddMissingRoots(db_);
  t.Commit();
  return r;
}

std::vector<Repository> Store::Repositories() {
  Held held(*this);
  Statement s(db_, "SELECT id, name, ascii_name, guid FROM repositories ORDER BY id");
  std::vector<Repository> out;
  while (s.Step()) out.push_back({s.Int(0), s.Text(1), s.Text(2), s.Text(3)});
  return out;
}

std::optional<Repository> Store::FindRepository(const std::string& asciiName) {
  Held held(*this);
  Statement s(db_, "SELECT id, name, ascii_name, guid FROM repositories WHERE ascii_name = ?");
  s.Bind(1, asciiName);
  if (!s.Step()) return std::nullopt;
  return Repository{s.Int(0), s.Text(1), s.Text(2), s.Text(3)};
}

Account Store::AddAccount(const std::string& name, const std::string& password, bool administrator,
                          const std::string& principal, int iterations) {
  PasswordHash h = HashPassword(password, iterations > 0 ? iterations : kPasswordIterations);
  Held held(*this);
  Transaction t(db_);
  Statement s(db_,
              "INSERT INTO accounts(name, principal, salt, hash, iterations, administrator) VALUES(?, ?, ?, ?, ?, ?)");
  s.Bind(1, name);
  if (principal.empty())
    s.BindNull(2);
  else
    s.Bind(2, principal);
  s.BindBlob(3, h.salt).BindBlob(4, h.hash).Bind(5, static_cast<int64_t>(h.iterations)).Bind(6, administrator ? 1 : 0);
  try {
    s.Step();
  } catch (const StoreError&) {
    throw StoreError("an account named \"" + name + "\" exists already");
  }
  Account a{sqlite3_last_insert_rowid(db_), name, principal, h.salt, h.hash, h.iterations, administrator};
  t.Commit();
  return a;
}

std::optional<Account> Store::FindAccount(const std::string& name) {
  Held held(*this);
  // A group is no account that logs in.
  Statement s(db_, (std::string(kAccountColumns) + " WHERE name = ? AND is_group = 0").c_str());
  s.Bind(1, name);
  if (!s.Step()) return std::nullopt;
  return ReadAccount(s);
}

void Store::SetPassword(int64_t account, const std::string& password) {
  PasswordHash h = HashPassword(password, kPasswordIterations);
  Held held(*this);
  Transaction t(db_);
  Statement s(db_, "UPDATE accounts SET salt = ?, hash = ?, iterations = ? WHERE id = ? AND is_group = 0");
  s.BindBlob(1, h.salt).BindBlob(2, h.hash).Bind(3, static_cast<int64_t>(h.iterations)).Bind(4, account).Step();
  t.Commit();
}

bool Store::IsDisabled(int64_t account) {
  Held held(*this);
  Statement s(db_, "SELECT flags FROM trustee_settings WHERE account = ?");
  s.Bind(1, account);
  return s.Step() && (s.Int(0) & 1) != 0;
}

std::optional<Account> Store::FindAccountByPrincipal(const std::string& principal) {
  Held held(*this);
  Statement s(db_, (std::string(kAccountColumns) + " WHERE principal = ? AND is_group = 0").c_str());
  s.Bind(1, principal);
  if (!s.Step()) return std::nullopt;
  return ReadAccount(s);
}

bool IsDiskFull(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? ec.value() == ENOSPC || ec.value() == EDQUOT
             : false;
}

void RequireRoom(const std::filesystem::path& folder, uint64_t bytes) {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(folder, ec);
  if (ec) return;  // unknown: the write itself tells
  const uint64_t reserve = std::clamp<uint64_t>(space.capacity / 20, 64u << 10, 16u << 20);
  if (space.available < reserve || space.available - reserve < bytes)
    throw StorageFull("no room for " + std::to_string(bytes) + " bytes in " + folder.string());
}

ContentRecord Store::AddContent(int64_t repository, const std::string& body) {
  RequireRoom(folder_, body.size());
  return RecordContent({0, repository, body.size(), Sha256Text(body)},
                       [&](const ContentStore& content, uint64_t id) { content.Put(id, body); });
}

ContentRecord Store::RecordContent(ContentRecord r, const std::function<void(const ContentStore&, uint64_t)>& place) {
  ContentStore content(folder_ / "content");
  Held held(*this);
  Transaction t(db_);
  Statement s(db_, "INSERT INTO contents(repository, length, digest, created) VALUES(?, ?, ?, ?)");
  s.Bind(1, r.repository).Bind(2, static_cast<int64_t>(r.length)).Bind(3, r.digest).Bind(4, NowSeconds());
  s.Step();
  r.id = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
  // The body is durable before the row commits: a committed row always has
  // its body; a body without a row (a kill in between) is overwritten by
  // the next content that gets the id.
  try {
    place(content, r.id);
  } catch (const std::system_error& e) {
    if (IsDiskFull(e.code())) throw StorageFull(e.what());
    throw;
  }
  try {
    t.Commit();
  } catch (...) {
    content.Remove(r.id);
    throw;
  }
  return r;
}

ContentRecord Store::AddContentFile(int64_t repository, const std::filesystem::path& file, std::string_view digest) {
  ContentRecord r{0, repository, 0, std::string(digest)};
  try {
    if (digest.empty()) {
      r.digest = FileDigest(file, r.length);
    } else {
      r.length = static_cast<uint64_t>(std::filesystem::file_size(file));
    }
  } catch (const std::exception&) {
    throw StoreError("cannot read " + file.string());
  }
  return RecordContent(r, [&](const ContentStore& content, uint64_t id) { content.Adopt(id, file); });
}

std::optional<ContentRecord> Store::FindContent(uint64_t id) {
  Held held(*this);
  Statement s(db_, "SELECT id, repository, length, digest FROM contents WHERE id = ?");
  s.Bind(1, static_cast<int64_t>(id));
  if (!s.Step()) return std::nullopt;
  return ContentRecord{static_cast<uint64_t>(s.Int(0)), s.Int(1), static_cast<uint64_t>(s.Int(2)), s.Text(3)};
}

std::filesystem::path Store::ContentPath(uint64_t id) const { return ContentStore(folder_ / "content").PathOf(id); }

// What holds a content: the columns that name one (entries' and versions'
// content, and every column declared to reference contents(id): pages'
// parts, volume_contents, and those of tables added later), as one
// condition on the content id ?1.  A reference declared ON DELETE CASCADE
// describes its content rather than holding it.
std::string Store::HeldCondition() {
  if (!heldCondition_.empty()) return heldCondition_;
  std::vector<std::pair<std::string, std::string>> holders{{"entries", "content"}, {"versions", "content"}};
  std::vector<std::string> tables;
  {
    Statement s(db_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    while (s.Step()) tables.push_back(s.Text(0));
  }
  for (const std::string& table : tables) {
    // A row that only describes its content (ON DELETE CASCADE: the
    // values read off a page image) goes with it and holds nothing.
    Statement s(db_, "SELECT \"table\", \"from\", on_delete FROM pragma_foreign_key_list(?)");
    s.Bind(1, table);
    while (s.Step())
      if (s.Text(0) == "contents" && s.Text(2) != "CASCADE") holders.emplace_back(table, s.Text(1));
  }
  std::string condition;
  for (const auto& [table, column] : holders)
    condition += (condition.empty() ? "" : " OR ") + std::string("EXISTS(SELECT 1 FROM \"") + table +
                 "\" WHERE \"" + column + "\" = ?1)";
  heldCondition_ = condition;
  return heldCondition_;
}

size_t Store::RemoveUnheld(const std::string& candidates) {
  std::vector<uint64_t> gone;
  {
    Held held(*this);
    Transaction t(db_);
    std::vector<uint64_t> ids;
    {
      Statement s(db_, "SELECT id FROM contents WHERE id IN (" + candidates + ")");
      while (s.Step()) ids.push_back(static_cast<uint64_t>(s.Int(0)));
    }
    const std::string unheld = "SELECT NOT (" + HeldCondition() + ")";
    for (uint64_t id : ids) {
      Statement test(db_, unheld);
      test.Bind(1, static_cast<int64_t>(id));
      if (!test.Step() || test.Int(0) == 0) continue;
      Statement remove(db_, "DELETE FROM contents WHERE id = ?");
      remove.Bind(1, static_cast<int64_t>(id)).Step();
      gone.push_back(id);
    }
    Exec("DELETE FROM released_contents");
    t.Commit();
  }
  // After the commit: a kill before this leaves bodies without rows, which
  // the next start removes.
  ContentStore content(folder_ / "content");
  for (uint64_t id : gone) {
    try {
      content.Remove(id);
    } catch (const std::system_error&) {
    }
  }
  return gone.size();
}

size_t Store::CollectReleasedContent() {
  {
    Held held(*this);
    Statement any(db_, "SELECT 1 FROM released_contents LIMIT 1");
    if (!any.Step()) return 0;
  }
  return RemoveUnheld("SELECT id FROM released_contents");
}

size_t Store::CollectUnheldContent() {
  size_t removed = RemoveUnheld("SELECT id FROM contents");
  // Bodies with no row: left by a kill between a removal's commit and the
  // file's unlink, or between a body's write and its row's commit.
  ContentStore content(folder_ / "content");
  std::error_code ec;
  for (const auto& folder : std::filesystem::directory_iterator(folder_ / "content", ec)) {
    const std::string part = folder.path().filename().string();
    if (part.size() != 2 || !std::isxdigit(static_cast<unsigned char>(part[0])) ||
        !std::isxdigit(static_cast<unsigned char>(part[1])) || !folder.is_directory(ec))
      continue;
    std::error_code inner;
    for (const auto& file : std::filesystem::directory_iterator(folder.path(), inner)) {
      const std::string name = file.path().filename().string();
      if (name.size() != 16 || name.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
      const uint64_t id = std::strtoull(name.c_str(), nullptr, 16);
      if (content.PathOf(id) != file.path() || FindContent(id)) continue;
      std::error_code ignored;
      std::filesystem::remove(file.path(), ignored);
      ++removed;
    }
  }
  return removed;
}

std::string Store::IntegrityCheck() {
  Held held(*this);
  Statement s(db_, "PRAGMA integrity_check");
  std::string out;
  while (s.Step()) {
    if (!out.empty()) out += "\n";
    out += s.Text(0);
  }
  return out;
}

}  // namespace localengine
