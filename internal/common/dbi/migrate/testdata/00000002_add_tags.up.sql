BEGIN;
ALTER TABLE notes ADD COLUMN tags text[] NOT NULL DEFAULT '{}';
CREATE INDEX idx_notes__tags ON notes USING gin (tags);
COMMIT;
