/*
 * Intrusive tail queues.
 *
 * The appliance's libc has no <sys/queue.h>, so the project keeps its own copy of
 * the classic TAILQ macros here; every component uses this header.  A head holds
 * the first element and a pointer to the last link, so insertion at either end and
 * removal of any element are O(1).  An element may sit on several queues at once,
 * one TAILQ_ENTRY field per queue.
 *
 *   struct item { int v; TAILQ_ENTRY(item) link; };
 *   TAILQ_HEAD(item_list, item);
 *   struct item_list head = TAILQ_HEAD_INITIALIZER(head);   // or TAILQ_INIT(&head)
 *   TAILQ_INSERT_TAIL(&head, it, link);
 *   TAILQ_FOREACH_SAFE(it, &head, link, tmp) { TAILQ_REMOVE(&head, it, link); ... }
 *
 * The names match the BSD ones so that code written against either reads the same;
 * any earlier definitions (glibc's header, libevent's fallback) are replaced.
 */
#ifndef PORTLIB_QUEUE_H
#define PORTLIB_QUEUE_H

#undef TAILQ_HEAD
#undef TAILQ_HEAD_INITIALIZER
#undef TAILQ_ENTRY
#undef TAILQ_INIT
#undef TAILQ_FIRST
#undef TAILQ_END
#undef TAILQ_NEXT
#undef TAILQ_LAST
#undef TAILQ_PREV
#undef TAILQ_EMPTY
#undef TAILQ_FOREACH
#undef TAILQ_FOREACH_SAFE
#undef TAILQ_FOREACH_REVERSE
#undef TAILQ_FOREACH_REVERSE_SAFE
#undef TAILQ_INSERT_HEAD
#undef TAILQ_INSERT_TAIL
#undef TAILQ_INSERT_AFTER
#undef TAILQ_INSERT_BEFORE
#undef TAILQ_REMOVE
#undef TAILQ_REPLACE
#undef TAILQ_CONCAT
#undef TAILQ_SWAP

/* The field order matters: it mirrors TAILQ_ENTRY, so a link inside an element can be read as if
   it were a head. In an empty queue tqh_last holds the address of the head's own tqh_first, and
   the first element's back pointer refers there too, so a head must not be moved or copied by
   plain assignment. */
#define TAILQ_HEAD(name, type)                                                                     \
    struct name {                                                                                  \
        struct type *tqh_first; /* first element, or NULL */                                       \
        struct type **tqh_last; /* address of the last element's next pointer */                   \
    }

/* Takes the head variable itself, not a pointer to it, and must name the very object being
   initialised, since the empty state stores that object's own address. A head that is merely
   zero-filled is not ready: a tail insert would write through a null tqh_last. */
#define TAILQ_HEAD_INITIALIZER(head) { nullptr, &(head).tqh_first }

/* The back link addresses the pointer that leads to this element, not the previous element. For
   the first element that pointer is the head's tqh_first, so unlinking needs no special case at
   the front. */
#define TAILQ_ENTRY(type)                                                                          \
    struct {                                                                                       \
        struct type *tqe_next;  /* next element, or NULL */                                        \
        struct type **tqe_prev; /* address of the previous element's next pointer */               \
    }

/* Needed before the first insert unless the static initialiser was used. On a queue in use it only
   forgets the elements: they are neither freed nor have their links cleared, so whoever owns them
   must still be able to reach them. */
#define TAILQ_INIT(head)                                                                           \
    do {                                                                                           \
        (head)->tqh_first = nullptr;                                                               \
        (head)->tqh_last = &(head)->tqh_first;                                                     \
    } while (0)

#define TAILQ_FIRST(head) ((head)->tqh_first)
#define TAILQ_END(head) nullptr
/* Reads the link out of elm, so elm must still be allocated. After TAILQ_REMOVE the link is NULL,
   which looks just like the end of the queue. */
#define TAILQ_NEXT(elm, field) ((elm)->field.tqe_next)
#define TAILQ_EMPTY(head) ((head)->tqh_first == nullptr)

/* The head and every entry share one layout (two pointers), which is what lets the
 * last link be read back as a head. */
#define TAILQ_LAST(head, headname) (*(((struct headname *)((head)->tqh_last))->tqh_last))
/* With A, B and C queued, B's tqe_prev is the address of A's tqe_next. Seen as a head, that
   entry's tqh_last is A's tqe_prev, which addresses tqh_first, and following it gives A. For A
   itself the cast lands on the real head, whose tqh_last addresses C's NULL link, so the result is
   NULL. */
#define TAILQ_PREV(elm, headname, field) (*(((struct headname *)((elm)->field.tqe_prev))->tqh_last))

/* The step reads var's link after the body has run, so the body must not free var, and removing it
   would end the walk early because its link is cleared. An element inserted right after var is
   still visited. After a full pass var is NULL; after a break it stays on the element reached. */
#define TAILQ_FOREACH(var, head, field)                                                            \
    for ((var) = TAILQ_FIRST(head); (var) != nullptr; (var) = TAILQ_NEXT(var, field))

/* Safe against removal (and freeing) of var inside the body. */
#define TAILQ_FOREACH_SAFE(var, head, field, tvar)                                                 \
    for ((var) = TAILQ_FIRST(head); (var) != nullptr && ((tvar) = TAILQ_NEXT(var, field), 1);      \
         (var) = (tvar))

/* The headname argument is the struct tag given to TAILQ_HEAD, needed for the casts. On an empty
   queue TAILQ_LAST follows tqh_last back to tqh_first and yields NULL, so the body never runs. The
   body must leave var linked, because the step goes through its back pointer. */
#define TAILQ_FOREACH_REVERSE(var, head, headname, field)                                          \
    for ((var) = TAILQ_LAST(head, headname); (var) != nullptr;                                     \
         (var) = TAILQ_PREV(var, headname, field))

/* The predecessor is saved before the body, so var may be removed or freed there, but tvar must
   stay queued. The trailing 1 keeps the condition true when tvar is NULL; without it the first
   element of the queue, reached last, would be skipped. */
#define TAILQ_FOREACH_REVERSE_SAFE(var, head, headname, field, tvar)                               \
    for ((var) = TAILQ_LAST(head, headname);                                                       \
         (var) != nullptr && ((tvar) = TAILQ_PREV(var, headname, field), 1); (var) = (tvar))

/* In an empty queue the new element is also the last, so tqh_last has to move to its link;
   otherwise the next tail insert would overwrite tqh_first and lose it. The element must not
   already be queued through the same field. */
#define TAILQ_INSERT_HEAD(head, elm, field)                                                        \
    do {                                                                                           \
        if (((elm)->field.tqe_next = (head)->tqh_first) != nullptr)                                \
            (head)->tqh_first->field.tqe_prev = &(elm)->field.tqe_next;                            \
        else                                                                                       \
            (head)->tqh_last = &(elm)->field.tqe_next;                                             \
        (head)->tqh_first = (elm);                                                                 \
        (elm)->field.tqe_prev = &(head)->tqh_first;                                                \
    } while (0)

/* No empty case is needed, as tqh_last addresses either tqh_first or the last element's link.
   Inserting A then B first sets tqh_first to A, then A's link to B. tqh_last must advance last:
   done earlier, the store through it would link the element to itself. */
#define TAILQ_INSERT_TAIL(head, elm, field)                                                        \
    do {                                                                                           \
        (elm)->field.tqe_next = nullptr;                                                           \
        (elm)->field.tqe_prev = (head)->tqh_last;                                                  \
        *(head)->tqh_last = (elm);                                                                 \
        (head)->tqh_last = &(elm)->field.tqe_next;                                                 \
    } while (0)

/* The head is used only when listelm was last and the tail pointer must move to elm. The successor
   is copied into elm before listelm's link is overwritten, or the rest of the queue would be lost. */
#define TAILQ_INSERT_AFTER(head, listelm, elm, field)                                              \
    do {                                                                                           \
        if (((elm)->field.tqe_next = (listelm)->field.tqe_next) != nullptr)                        \
            (elm)->field.tqe_next->field.tqe_prev = &(elm)->field.tqe_next;                        \
        else                                                                                       \
            (head)->tqh_last = &(elm)->field.tqe_next;                                             \
        (listelm)->field.tqe_next = (elm);                                                         \
        (elm)->field.tqe_prev = &(listelm)->field.tqe_next;                                        \
    } while (0)

/* No head is needed: elm always has a successor, so the tail pointer stays put, and if listelm was
   first its back pointer addresses tqh_first, which the store updates. That store must come before
   listelm's back pointer is changed, or elm would end up pointing at itself. */
#define TAILQ_INSERT_BEFORE(listelm, elm, field)                                                   \
    do {                                                                                           \
        (elm)->field.tqe_prev = (listelm)->field.tqe_prev;                                         \
        (elm)->field.tqe_next = (listelm);                                                         \
        *(listelm)->field.tqe_prev = (elm);                                                        \
        (listelm)->field.tqe_prev = &(elm)->field.tqe_next;                                        \
    } while (0)

/* Removing the sole element sets tqh_last back to the address of tqh_first and tqh_first to NULL,
   which is the empty state again. The element is not freed, and head must be the queue it is on,
   since removing the last element rewrites that head's tail pointer. Pass elm as a plain variable:
   it is expanded repeatedly, and TAILQ_FIRST(head) would name the next element once the unlinking
   store is done, so the wrong links would be cleared. */
#define TAILQ_REMOVE(head, elm, field)                                                             \
    do {                                                                                           \
        if ((elm)->field.tqe_next != nullptr)                                                      \
            (elm)->field.tqe_next->field.tqe_prev = (elm)->field.tqe_prev;                         \
        else                                                                                       \
            (head)->tqh_last = (elm)->field.tqe_prev;                                              \
        *(elm)->field.tqe_prev = (elm)->field.tqe_next;                                            \
        (elm)->field.tqe_next = nullptr;                                                           \
        (elm)->field.tqe_prev = nullptr;                                                           \
    } while (0)

/* Put elm2 where elm is; elm leaves the queue. */
#define TAILQ_REPLACE(head, elm, elm2, field)                                                      \
    do {                                                                                           \
        if (((elm2)->field.tqe_next = (elm)->field.tqe_next) != nullptr)                           \
            (elm2)->field.tqe_next->field.tqe_prev = &(elm2)->field.tqe_next;                      \
        else                                                                                       \
            (head)->tqh_last = &(elm2)->field.tqe_next;                                            \
        (elm2)->field.tqe_prev = (elm)->field.tqe_prev;                                            \
        *(elm2)->field.tqe_prev = (elm2);                                                          \
        (elm)->field.tqe_next = nullptr;                                                           \
        (elm)->field.tqe_prev = nullptr;                                                           \
    } while (0)

/* Move every element of head2 to the end of head1; head2 is left empty. */
#define TAILQ_CONCAT(head1, head2, field)                                                          \
    do {                                                                                           \
        if (!TAILQ_EMPTY(head2)) {                                                                 \
            *(head1)->tqh_last = (head2)->tqh_first;                                               \
            (head2)->tqh_first->field.tqe_prev = (head1)->tqh_last;                                \
            (head1)->tqh_last = (head2)->tqh_last;                                                 \
            TAILQ_INIT(head2);                                                                     \
        }                                                                                          \
    } while (0)

/* Exchange the contents of two heads of the same type. */
#define TAILQ_SWAP(head1, head2, type, field)                                                      \
    do {                                                                                           \
        struct type *swap_first = (head1)->tqh_first;                                              \
        struct type **swap_last = (head1)->tqh_last;                                               \
        (head1)->tqh_first = (head2)->tqh_first;                                                   \
        (head1)->tqh_last = (head2)->tqh_last;                                                     \
        (head2)->tqh_first = swap_first;                                                           \
        (head2)->tqh_last = swap_last;                                                             \
        if ((swap_first = (head1)->tqh_first) != nullptr)                                          \
            swap_first->field.tqe_prev = &(head1)->tqh_first;                                      \
        else                                                                                       \
            (head1)->tqh_last = &(head1)->tqh_first;                                               \
        if ((swap_first = (head2)->tqh_first) != nullptr)                                          \
            swap_first->field.tqe_prev = &(head2)->tqh_first;                                      \
        else                                                                                       \
            (head2)->tqh_last = &(head2)->tqh_first;                                               \
    } while (0)

#endif
