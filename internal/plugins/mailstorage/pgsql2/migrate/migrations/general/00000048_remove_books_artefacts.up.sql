begin;

delete from books_books b where not exists (select 1 from books_books_access a where a.book_id = b.id and a.is_owner);
delete from books_books_access a where not exists (select 1 from books_books b where b.id = a.book_id);
delete from books_objects o where not exists (select 1 from books_books b where b.id = o.book_id);
delete from books_objects_data d where not exists (select 1 from books_objects o where o.id = d.object_id);

commit;
