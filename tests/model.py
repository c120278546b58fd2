"""A plain-Python model of the corvane cache, used as an oracle by the
model-based tests.

The model describes a class as an ordered list of namespaces (its method
resolution order), each mapping attribute names to either a ``Method`` (a
decorated method), a plain function, or any other class attribute. A
``ModelInstance`` behaves like an instance of a ``CorvaneBase`` subclass: its
decorated methods go through the same steps as the extension's cached call,
and it offers the same access methods, properties, dump and load.

Bookkeeping follows the extension's store: call keys are interned into
sequential ids, and validation states, stored values and "dependents" edges
are kept per id. Each thread has its own call stack on an instance.

A tracked computation also depends on the entries of other instances that it
calls while it is the thread's innermost computation (edges kept by each store
as (store, id) pairs, on both ends). An invalidation walks the edges of every
store it reaches, and settling counts the states of those entries too. A store
refers to its instance weakly: the entries of an instance that is gone are left
out of walks, settling and the views.

A computation is overtaken when, while it runs, an invalidation reaches its
key, its own value is written, or the whole cache is cleared: its value is
returned but not stored, and its key's state is left as it is (a method
without the cache still ends permanently invalid).
"""

from __future__ import annotations

import inspect
import random
import threading
import types
import weakref
from collections.abc import Sequence
from dataclasses import dataclass, field

VALID = "valid"
INVALID = "invalid"
PERMANENTLY_INVALID = "permanently invalid"


def make_key(name, func, args, kwargs):
    """The call key: (name, argument pairs sorted by name, ``self`` dropped)."""
    if func is not None:
        bound = inspect.signature(func).bind(*args, **(kwargs or {}))
        bound.apply_defaults()
        items = list(bound.arguments.items())
    else:
        items = list((kwargs or {}).items())
    for pname, _ in items:
        if not isinstance(pname, str):
            raise TypeError(f"'{type(pname).__qualname__}' object is not an instance of 'str'")
    pairs = sorted(((n, v) for n, v in items if n != "self"), key=lambda p: p[0])
    key = (name, tuple(pairs))
    hash(key)
    return key


def _type_error(obj, expected):
    if obj is None:
        return TypeError(f"'None' is not an instance of '{expected}'")
    return TypeError(f"'{type(obj).__qualname__}' object is not an instance of '{expected}'")


def convert_order(order):
    """Converts the ``order`` argument of dump and load into a list of names."""
    if order is None:
        return None
    try:
        if isinstance(order, str):
            raise TypeError("'str' is refused as a sequence of names")
        is_sequence = not isinstance(order, dict) and hasattr(type(order), "__getitem__")
        if not is_sequence:
            raise _type_error(order, "Sequence")
        names = []
        for item in order:
            if not isinstance(item, str):
                raise _type_error(item, "str")
            names.append(item)
        return names
    except TypeError as exc:
        exc.add_note("while processing 'order'")
        raise


@dataclass
class Method:
    """A decorated method: what the decorator records when it is applied."""

    func: object
    use_cache: bool = True
    # Entries (method name, keyword dict), declared or discovered.
    dependencies: tuple = ()
    track_runtime_dependencies: bool = False
    serialisable: bool = False
    name: str = field(init=False)
    dependency_keys: tuple = field(init=False)

    def __post_init__(self):
        self.name = self.func.__name__
        self.dependency_keys = tuple(
            make_key(dep_name, None, (), dep_kwargs) for dep_name, dep_kwargs in self.dependencies
        )


class ModelClass:
    def __init__(self, name, namespaces):
        # namespaces: the class's own namespace first, then those of its bases.
        self.__name__ = name
        self.mro = [dict(ns) for ns in namespaces]

    def lookup(self, attr):
        for ns in self.mro:
            if attr in ns:
                return ns[attr]
        raise AttributeError(f"type object '{self.__name__}' has no attribute '{attr}'")


@dataclass
class Frame:
    kid: int
    track: bool
    overtaken: bool = False


_threads = threading.local()


def thread_frames():
    """The thread's computations on every instance, innermost last, as (store, Frame)."""
    frames = getattr(_threads, "frames", None)
    if frames is None:
        frames = _threads.frames = []
    return frames


def group_by_store(nodes):
    """{store: set of ids} for a collection of (store, id) pairs."""
    grouped = {}
    for st, k in nodes:
        grouped.setdefault(st, set()).add(k)
    return grouped


# The id a lookup gives a key of a forgotten shape that the store does not have.
FORGOTTEN = -1


def shape_of(key):
    return key[0], tuple(name for name, _ in key[1])


class ModelStore:
    def __init__(self, owner=None):
        self.ids = {}  # call key -> id
        self.keys = []  # id -> call key (the first object interned)
        self.states = {}  # id -> state text
        self.values = {}  # id -> stored object
        self.dependents = {}  # id -> set of ids that depend on it
        self.stacks = {}  # thread ident -> list of Frame
        # Edges with other instances' stores, as (store, id) pairs.
        self.external_dependents = {}  # id -> set of (store, id) that depend on it
        self.external_dependencies = {}  # id -> set of (store, id) that it depends on
        self.owner = owner  # weak reference to the instance (None: always alive)
        # The (method name, parameter names) of the keys forgotten so far.
        self.forgotten_shapes = set()
        self.clears_since_look = 0  # single clears since the keys were last looked over

    def alive(self):
        return self.owner is None or self.owner() is not None

    # --- registry -----------------------------------------------------------
    def intern(self, key):
        if key in self.ids:
            return self.ids[key]
        new_id = len(self.keys)
        self.ids[key] = new_id
        self.keys.append(key)
        return new_id

    def lookup_id(self, name, kwargs):
        key = make_key(name, None, (), kwargs)
        if key not in self.ids:
            if shape_of(key) in self.forgotten_shapes:
                return FORGOTTEN  # reads as a cleared key: no state, no value
            raise KeyError("No cache key found for provided signature")
        return self.ids[key]

    def forget_after_clear(self):
        """After a clear of one value: a store of up to 64 keys looks its keys over at once, a
        larger one once the single clears since its last look reach an eighth of its keys."""
        live = len(self.ids)
        if live > 64 and self.clears_since_look < 0xFFFF and (self.clears_since_look + 1) * 8 < live:
            self.clears_since_look += 1
            return
        self.forget_unused()

    def forget_unused(self):
        """Forgets the keys that nothing refers to any more: invalid or without a state, no value,
        no running call, no edge with another instance (a store that read another instance
        forgets nothing), and every dependent forgotten too."""
        self.clears_since_look = 0
        if any(self.external_dependencies.values()):
            return
        running = {f.kid for stack in self.stacks.values() for f in stack}
        live = set(self.ids.values())
        candidates = {
            k for k in live
            if self.states.get(k) in (None, INVALID)
            and k not in self.values
            and k not in running
            and not self.external_dependents.get(k)
        }
        # A key that stays keeps what it depends on.
        dependencies = {}
        for node, members in self.dependents.items():
            for m in members:
                dependencies.setdefault(m, set()).add(node)
        work = [k for k in live if k not in candidates]
        while work:
            for d in dependencies.get(work.pop(), ()):
                if d in candidates:
                    candidates.discard(d)
                    work.append(d)
        for k in candidates:
            key = self.keys[k]
            self.forgotten_shapes.add(shape_of(key))
            self.keys[k] = None
            self.states.pop(k, None)
            self.dependents.pop(k, None)
        for members in self.dependents.values():
            members -= candidates
        self.ids = {key: k for key, k in self.ids.items() if k not in candidates}

    # --- states and edges ---------------------------------------------------
    def state_of(self, kid):
        return self.states.get(kid, PERMANENTLY_INVALID)

    def register_key(self, kid, declared):
        if kid in self.states:
            return
        self.states[kid] = INVALID
        self.dependents.setdefault(kid, set())
        for dep in declared:
            self.dependents.setdefault(dep, set()).add(kid)

    def record_runtime_dependency(self, caller, callee):
        self.dependents.setdefault(caller, set())
        self.dependents.setdefault(callee, set()).add(caller)

    def record_external_dependency(self, caller, callee_store, callee):
        """This store's `caller` depends on `callee` of another instance's store."""
        self.external_dependencies.setdefault(caller, set()).add((callee_store, callee))
        callee_store.external_dependents.setdefault(callee, set()).add((self, caller))

    def revalidate(self, kid):
        if self.states.get(kid) == INVALID:
            self.states[kid] = VALID

    def collect_dependents(self, start):
        """Every (store, id) that depends on `start`, itself first, across live instances."""
        return collect_reach([(self, start)])

    def invalidate_from(self, kid):
        invalidate_reached(self.collect_dependents(kid))

    def overtake(self, kids=None):
        """Marks the running computations of `kids` (of every key: None) overtaken."""
        for stack in self.stacks.values():
            for frame in stack:
                if kids is None or frame.kid in kids:
                    frame.overtaken = True

    def settle_after_compute(self, kid, use_cache):
        if not use_cache:
            self.states[kid] = PERMANENTLY_INVALID
        deps = [(self, node) for node, members in self.dependents.items() if kid in members]
        deps += [(st, d) for st, d in self.external_dependencies.get(kid, ()) if st.alive()]
        if not deps:
            self.revalidate(kid)
        elif any(st.state_of(d) == PERMANENTLY_INVALID for st, d in deps):
            self.states[kid] = PERMANENTLY_INVALID
        elif any(st.state_of(d) == INVALID for st, d in deps):
            self.invalidate_from(kid)
        else:
            self.revalidate(kid)

    def clear_values(self):
        for kid, state in self.states.items():
            if state == VALID:
                self.states[kid] = INVALID
        self.values.clear()
        self.overtake()
        # Every entry of this store changed: what other instances computed from any of them
        # becomes invalid too.
        starts = [node for targets in self.external_dependents.values() for node in targets]
        invalidate_reached(collect_reach(starts))
        self.forget_unused()

    def call_stack(self):
        return self.stacks.setdefault(threading.get_ident(), [])

    # --- reporting ----------------------------------------------------------
    def report_key(self, kid):
        key = self.keys[kid]
        return key[0] if not key[1] else key

    def report_external(self, edges):
        """{report key: [(instance, report key), ...]} of the live ends of `edges`."""
        out = {}
        for kid, targets in edges.items():
            live = [(st.owner(), st.report_key(k)) for st, k in targets if st.alive()]
            if live:
                out[self.report_key(kid)] = live
        return out


def collect_reach(starts):
    """Every (store, id) reached from `starts` along same-instance and cross-instance
    dependents, the starts included; the stores of instances that are gone are skipped."""
    result, stack, visited = [], [], set()
    for node in starts:
        if node not in visited and node[0].alive():
            visited.add(node)
            stack.append(node)
    while stack:
        st, current = stack.pop()
        result.append((st, current))
        following = [(st, m) for m in st.dependents.get(current, ())]
        following += list(st.external_dependents.get(current, ()))
        for node in following:
            if node not in visited and node[0].alive():
                visited.add(node)
                stack.append(node)
    return result


def invalidate_reached(reached, entered=()):
    """Valid entries among `reached` (but those in `entered`) become invalid; the running
    computations of all of them are overtaken."""
    for st, k in reached:
        if (st, k) not in entered and st.states.get(k) == VALID:
            st.states[k] = INVALID
    for st, kids in group_by_store(reached).items():
        st.overtake(kids)


class ModelInstance:
    """Stands for an instance of a ``CorvaneBase`` subclass."""

    def __init__(self, model_class, **attrs):
        object.__setattr__(self, "_cls", model_class)
        object.__setattr__(self, "_store", ModelStore(weakref.ref(self)))
        for name, value in attrs.items():
            object.__setattr__(self, name, value)

    def __getattr__(self, attr):
        entry = self._cls.lookup(attr)
        if isinstance(entry, Method):
            return lambda *args, **kwargs: self._cached_call(entry, args, kwargs)
        if isinstance(entry, types.FunctionType):
            return types.MethodType(entry, self)
        return entry

    # --- the cached call ----------------------------------------------------
    def _cached_call(self, method, args, kwargs):
        store = self._store
        args = (self, *args)
        key = make_key(method.name, method.func, args, kwargs)
        kid = store.intern(key)
        declared = [store.intern(k) for k in method.dependency_keys]
        store.register_key(kid, declared)
        stack = store.call_stack()
        if stack and stack[-1].track:
            store.record_runtime_dependency(stack[-1].kid, kid)
        # The thread's innermost computation, when it runs on another instance and tracks,
        # depends on this key, served or computed.
        frames = thread_frames()
        if frames and frames[-1][0] is not store and frames[-1][1].track:
            caller_store, caller = frames[-1]
            caller_store.record_external_dependency(caller.kid, store, kid)
        if store.state_of(kid) == VALID and kid in store.values:
            return store.values[kid]
        frame = Frame(kid, method.track_runtime_dependencies)
        stack.append(frame)
        frames.append((store, frame))
        try:
            result = method.func(*args, **kwargs)
            if frame.overtaken:
                if not method.use_cache:
                    store.states[kid] = PERMANENTLY_INVALID
            else:
                store.settle_after_compute(kid, method.use_cache)
                if store.state_of(kid) == VALID:
                    store.values[kid] = result
            return result
        finally:
            stack.pop()
            frames.pop()

    # --- access methods -----------------------------------------------------
    def get_cached_value(self, method_name, **kwargs):
        kid = self._store.lookup_id(method_name, kwargs)
        if self._store.state_of(kid) == VALID and kid in self._store.values:
            return self._store.values[kid]
        return None

    def is_cached(self, method_name, kwargs):
        kid = self._store.lookup_id(method_name, kwargs)
        return self._store.state_of(kid) == VALID and kid in self._store.values

    def update_cached_value(self, method_name, value, **kwargs):
        store = self._store
        kid = store.lookup_id(method_name, kwargs)
        if kid not in store.values:
            raise KeyError(f"Cannot update cached value for '{method_name}'")
        store.values[kid] = value
        store.invalidate_from(kid)
        store.revalidate(kid)

    def clear_cached_value(self, method_name, **kwargs):
        store = self._store
        kid = store.lookup_id(method_name, kwargs)
        if kid not in store.values:
            raise KeyError(f"Cannot clear cached value for '{method_name}'")
        del store.values[kid]
        store.invalidate_from(kid)
        store.forget_after_clear()

    def clear_cache(self):
        self._store.clear_values()

    # --- properties ---------------------------------------------------------
    @property
    def cached_values(self):
        store = self._store
        return {store.report_key(k): v for k, v in store.values.items()}

    @property
    def validation_state(self):
        store = self._store
        return {store.report_key(k): s for k, s in store.states.items()}

    @property
    def dependency_graph(self):
        store = self._store
        return {
            store.report_key(k): {store.report_key(m) for m in members}
            for k, members in store.dependents.items()
        }

    @property
    def external_dependencies(self):
        return self._store.report_external(self._store.external_dependencies)

    @property
    def external_dependents(self):
        return self._store.report_external(self._store.external_dependents)

    # --- dump and load ------------------------------------------------------
    def _serialisable_names(self):
        seen, names = set(), []
        for ns in self._cls.mro:
            for name, attr in ns.items():
                if name.startswith("__") or name in seen:
                    continue
                seen.add(name)
                if isinstance(attr, Method) and attr.serialisable:
                    names.append(name)
        return names

    def dump_cache(self, order=None):
        order = convert_order(order)
        remaining = self._serialisable_names()
        processing = []
        for name in order or ():
            if name in remaining:
                remaining.remove(name)
                processing.append(name)
        random.shuffle(remaining)
        processing += remaining
        dump = {}
        for name in processing:
            dump[name] = getattr(self, name)()
        return dump

    def load_cache(self, data, order=None):
        if not isinstance(data, dict):
            exc = _type_error(data, "dict")
            exc.add_note("while processing 'data'")
            raise exc
        order = convert_order(order)
        snapshot = list(dict.keys(data))
        for key in snapshot:
            if not isinstance(key, str):
                raise _type_error(key, "str")
        processed = set()
        entered = set()  # the keys this load has entered so far
        for name in order or ():
            if name in processed:
                continue
            self._load_one(data, name, entered)
            processed.add(name)
        rest = [name for name in snapshot if name not in processed]
        random.shuffle(rest)
        for name in rest:
            self._load_one(data, name, entered)

    def _load_one(self, data, name, entered):
        if not dict.__contains__(data, name):
            return
        value = dict.__getitem__(data, name)
        attr = self._cls.lookup(name)
        if not isinstance(attr, Method):
            raise ValueError(f"Method '{name}' is not decorated with @corvaned")
        if not attr.serialisable:
            raise ValueError(f"Method '{name}' is not marked as serialisable")
        params = list(inspect.signature(attr.func).parameters)
        if params != ["self"]:
            shown = ", ".join(f'"{p}"' for p in params)
            raise ValueError(
                f"Serialisable method must have exactly one parameter named 'self', got: [{shown}]"
            )
        getattr(self, name)()
        # The value goes under the key of the recorded name, the key that the
        # cached call above used, whatever attribute name the method sits under.
        kid = self._store.intern(make_key(attr.name, None, (), None))
        # As an update: what was computed from the replaced value becomes invalid, on this
        # instance and on others, except the values this load has entered, and the running
        # computations it reaches are overtaken.
        store = self._store
        invalidate_reached(store.collect_dependents(kid), {(store, k) for k in entered})
        entered.add(kid)
        store.revalidate(kid)
        store.values[kid] = value
