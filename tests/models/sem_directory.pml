/*
 * The session's directory of semaphore names (src/semaphore/named.h,
 * named.cpp, directory.cpp): slots, each a tag (generation, linked) and a
 * name, changed under a lock between processes that a dying holder leaves
 * abandoned (the next locker takes it); the Win32 semaphore of a slot in a
 * generation lives while some process has a handle to it.
 *
 * Processes open names (with or without O_CREAT), close them and unlink
 * them, and may die at any step: also holding the lock, between the making
 * of an object and the write of its name, and between that write and the
 * commit. A process keeps the object of a name it opened after its last
 * close, until the name is no longer that object's (the sweep).
 *
 * Checked: a name is linked in at most one slot; a creation never finds its
 * object's name taken (the current generation of a free slot has no live
 * object); an open gets the object that the name holds; no open misses a
 * name whose object a live process holds (it would make a second semaphore
 * under the same name), and no slot is taken for gone while a process has
 * its object; a process that unlinked a name finds it gone.
 *
 * Mutations (-D switches of this file), each reported by spin:
 *   COMMIT_FIRST     the tag is committed before the name is written: a
 *                    death in between leaves a slot linked under the name of
 *                    its previous user.
 *   NO_NEW_GEN       unlink clears the linked bit without a new generation:
 *                    a creation finds the old object's name taken.
 *   STALE_BY_TABLE   a linked slot is taken for gone when this process holds
 *                    nothing of it (not when no process does): a live name
 *                    is lost.
 */
#define PROCS 2
#define SLOTS 2
#define NAMES 2
#define GENS 4
#define OPS 3
#define OBJS (SLOTS * GENS)

byte gen[SLOTS];          /* tag >> 1 */
bit linked[SLOTS];        /* tag & 1 */
byte name[SLOTS];         /* 0, or the name 1..NAMES written there */
byte refs[OBJS];          /* handles open to the object of (slot, generation) */
byte lock_owner = 0;      /* 0 free, else the holder's id + 1 */
bit dying[PROCS];         /* set by the killer at any moment */

#define OBJ(s, g) ((s) * GENS + (g))

/* A slot whose object has gone (no process has a handle to it) is retired:
 * never one that a process still uses, which would lose a live name. */
inline retire(x) {
    assert(refs[OBJ(x, gen[x])] == 0);
    gen[x]++; linked[x] = 0
}

/* A name is linked in at most one slot. */
inline check_names() {
    assert(!(linked[0] && linked[1] && name[0] == name[1]))
}

proctype process(byte me) {
    /* The process's table: the objects it has a handle to, and their opens. */
    bit kept[OBJS];
    byte opens[OBJS];
    byte op, n, s, k, o;
    bit found, create, stale;

    {
    for (op : 1 .. OPS) {
        if :: n = 1 :: n = 2 fi;
        if
        /* ---- sem_open(name), with O_CREAT or without ---- */
        :: if :: create = 1 :: create = 0 fi;
           atomic { lock_owner == 0 -> lock_owner = me + 1 };
           /* Under the lock nothing that this reads changes but refs
            * (handles closed by other processes), so it is one step: the
            * lookup, the open of the object or the retiring of a slot
            * whose object has gone, and the choice of a slot to make. */
           d_step {
               found = 0;
               for (k : 0 .. SLOTS - 1) {
                   if :: !found && linked[k] && name[k] == n -> s = k; found = 1 :: else fi
               }
               if
               :: found && !kept[OBJ(s, gen[s])] ->
#ifdef STALE_BY_TABLE
                  stale = 1;
#else
                  stale = refs[OBJ(s, gen[s])] == 0;   /* the open finds no object */
#endif
                  if
                  :: stale -> retire(s); found = 0      /* gone with its processes */
                  :: else -> refs[OBJ(s, gen[s])]++; kept[OBJ(s, gen[s])] = 1
                  fi
               :: else
               fi;
               if
               :: found ->
                  assert(linked[s] && name[s] == n && kept[OBJ(s, gen[s])]);
                  opens[OBJ(s, gen[s])]++;
                  create = 0
               :: !found ->
                  /* No live object holds the name: a new one may be made. */
                  for (k : 0 .. SLOTS - 1) {
                      assert(!(linked[k] && name[k] == n && refs[OBJ(k, gen[k])] > 0))
                  }
                  if
                  :: create ->   /* a free slot, else one whose object has gone */
                     for (k : 0 .. SLOTS - 1) {
                         if :: !found && !linked[k] -> s = k; found = 1 :: else fi
                     }
                     for (k : 0 .. SLOTS - 1) {
                         if
                         :: !found && linked[k] && refs[OBJ(k, gen[k])] == 0 ->
                            retire(k); s = k; found = 1
                         :: else
                         fi
                     }
                     if
                     :: found && gen[s] < GENS ->
                        assert(refs[OBJ(s, gen[s])] == 0);   /* the object's name is free */
                        refs[OBJ(s, gen[s])] = 1; kept[OBJ(s, gen[s])] = 1
                     :: else -> create = 0   /* ENOSPC, or past the generations modelled */
                     fi
                  :: else      /* ENOENT */
                  fi
               fi;
               k = 0; found = 0; stale = 0
           };
           /* Made: the name is written, then committed; death may come between. */
           if
           :: create ->
#ifdef COMMIT_FIRST
              atomic { linked[s] = 1; check_names() };
              name[s] = n;
#else
              name[s] = n;
              atomic { linked[s] = 1; check_names() };
#endif
              opens[OBJ(s, gen[s])]++
           :: else
           fi;
           atomic { lock_owner = 0; s = 0; create = 0 }
        /* ---- sem_unlink(name) ---- */
        :: atomic { lock_owner == 0 -> lock_owner = me + 1 };
           d_step {
               found = 0;
               for (k : 0 .. SLOTS - 1) {
                   if :: !found && linked[k] && name[k] == n -> s = k; found = 1 :: else fi
               }
               if
               :: found && gen[s] + 1 < GENS && refs[OBJ(s, gen[s])] > 0 ->
#ifdef NO_NEW_GEN
                  linked[s] = 0;
#else
                  gen[s]++; linked[s] = 0;
#endif
                  for (k : 0 .. SLOTS - 1) { assert(!(linked[k] && name[k] == n)) }
               :: else   /* ENOENT (also a slot whose object has gone), or past the generations modelled */
               fi;
               k = 0; found = 0; s = 0
           };
           lock_owner = 0
        /* ---- sem_close of an open ---- */
        :: d_step {
               for (o : 0 .. OBJS - 1) {
                   if :: opens[o] > 0 -> opens[o]--; break :: else fi
               }
               o = 0
           }
        fi;
        /* The sweep: give back what no open holds and whose name has gone
         * (a name never comes back to an object it has left). */
        d_step {
            for (o : 0 .. OBJS - 1) {
                if
                :: kept[o] && opens[o] == 0 && !(linked[o / GENS] && gen[o / GENS] == o % GENS) ->
                   refs[o]--; kept[o] = 0
                :: else
                fi
            }
            o = 0; n = 0
        }
    }
    } unless {
        /* Death at any step: Windows closes the process's handles and
         * leaves its lock abandoned, which the next locker takes. */
        atomic {
            dying[me];
            for (o : 0 .. OBJS - 1) {
                if :: kept[o] -> refs[o]--; kept[o] = 0 :: else fi
            }
            if :: lock_owner == me + 1 -> lock_owner = 0 :: else fi
        }
    }
}

/* Kills one process, at any moment, or none. */
proctype killer() {
    if
    :: dying[0] = 1
    :: dying[1] = 1
    :: skip
    fi
}

init {
    byte p;
    atomic {
        for (p : 0 .. PROCS - 1) { run process(p) }
        run killer()
    }
}
