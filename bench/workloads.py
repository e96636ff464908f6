"""The benchmark workloads of natjoin: seeded generators of query files, and a
slow, plainly correct join that gives the expected output for checking.

Each workload is a list of tables, (name, [(column, type)], rows), and the
join line's names. Sizes scale with one factor: 1.0 gives the sizes below.

  fk      emp 1,000,000 x dept 1,000 on dept
  chain   orders 1,000,000 x customers 100,000 x regions 50
  strkey  a 1,000,000 x b 250,000 on a text key, half of a matching
  wide    10 columns each, two in common, 200,000 x 20,000
"""
import random

INT = "int"


def char(n):
    return "char(%d)" % n


def fk(scale, rng):
    depts = max(1, int(1000 * scale))
    emp_rows = [(i, "'emp%012d'" % i, rng.randint(1, depts), rng.randint(20000, 99999))
                for i in range(1, int(1_000_000 * scale) + 1)]
    dept_rows = [(d, "'t%010d'" % rng.randint(0, 10**9), rng.randint(0, 40)) for d in range(1, depts + 1)]
    return ["emp", "dept"], [
        ("emp", [("id", INT), ("name", char(16)), ("dept", INT), ("salary", INT)], emp_rows),
        ("dept", [("dept", INT), ("title", char(12)), ("floor", INT)], dept_rows),
    ]


def chain(scale, rng):
    customers = max(1, int(100_000 * scale))
    orders = [(i, rng.randint(1, customers), rng.randint(1, 99999)) for i in range(1, int(1_000_000 * scale) + 1)]
    custs = [(c, "'c%010d'" % c, rng.randint(1, 50)) for c in range(1, customers + 1)]
    regions = [(r, "'r%06d'" % r) for r in range(1, 51)]
    return ["orders", "customers", "regions"], [
        ("orders", [("oid", INT), ("cust", INT), ("amount", INT)], orders),
        ("customers", [("cust", INT), ("cname", char(12)), ("region", INT)], custs),
        ("regions", [("region", INT), ("rname", char(8))], regions),
    ]


def strkey(scale, rng):
    n_b = max(1, int(250_000 * scale))
    b_rows = [("'SKU%09d'" % (2 * k), rng.randint(1, 99999)) for k in range(n_b)]
    a_rows = []
    for _ in range(int(1_000_000 * scale)):
        k = rng.randint(0, n_b - 1)
        # Even keys exist in b, odd ones do not: half of a matches.
        a_rows.append(("'SKU%09d'" % (2 * k + rng.randint(0, 1)), rng.randint(1, 999)))
    return ["a", "b"], [
        ("a", [("sku", char(12)), ("qty", INT)], a_rows),
        ("b", [("sku", char(12)), ("price", INT)], b_rows),
    ]


def wide(scale, rng):
    n_r = max(1, int(20_000 * scale))
    left_cols = [("k1", INT), ("k2", INT)] + [("l%d" % i, INT if i % 2 else char(8)) for i in range(8)]
    right_cols = [("k1", INT), ("k2", INT)] + [("r%d" % i, INT if i % 2 else char(8)) for i in range(8)]

    def filler(cols, i):
        return tuple(rng.randint(0, 10**6) if t == INT else "'v%06d'" % (i % 10**6) for _, t in cols[2:])

    right = [(k // 100, k % 100) + filler(right_cols, k) for k in range(n_r)]
    left = []
    for i in range(int(200_000 * scale)):
        k = rng.randint(0, n_r - 1)
        left.append((k // 100, k % 100) + filler(left_cols, i))
    return ["l", "r"], [("l", left_cols, left), ("r", right_cols, right)]


WORKLOADS = {"fk": fk, "chain": chain, "strkey": strkey, "wide": wide}


def generate(name, scale, seed=1):
    return WORKLOADS[name](scale, random.Random(seed))


def value_text(v):
    return str(v) if isinstance(v, int) else v


def query_text(names, tables):
    out = ["join(%s)\n" % ", ".join(names)]
    for name, cols, rows in tables:
        out.append("\n%s(%s)\n" % (name, ", ".join("%s %s" % c for c in cols)))
        out.extend(", ".join(value_text(v) for v in row) + "\n" for row in rows)
    return "".join(out)


def reference_join(names, tables):
    """The joined table, (columns, rows), computed the plain way: left names in
    name order, then right-only names; left rows in order, right rows in order."""
    by_name = {name: ({c: t for c, t in cols}, [dict(zip([c for c, _ in cols], row)) for row in rows])
               for name, cols, rows in tables}
    types, rows = by_name[names[0]]
    order = sorted(types)
    for name in names[1:]:
        r_types, r_rows = by_name[name]
        common = sorted(set(types) & set(r_types))
        groups = {}
        for row in r_rows:
            groups.setdefault(tuple(row[c] for c in common), []).append(row)
        right_only = sorted(set(r_types) - set(types))
        joined = []
        for row in rows:
            for match in groups.get(tuple(row[c] for c in common), ()):
                merged = dict(row)
                for c in right_only:
                    merged[c] = match[c]
                joined.append(merged)
        order = sorted(types) + right_only
        types = {**{c: r_types[c] for c in right_only}, **types}
        rows = joined
    return [(c, types[c]) for c in order], [tuple(row[c] for c in order) for row in rows]


def expected_output(names, tables):
    query = query_text(names, tables)
    cols, rows = reference_join(names, tables)
    parts = [query, "\n\nresult(", ", ".join("%s %s" % c for c in cols), ")\n"]
    parts.extend(",".join(value_text(v) for v in row) + "\n" for row in rows)
    return "".join(parts)
