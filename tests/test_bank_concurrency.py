"""One bank from several Python threads: the interpreter lock is released
while a chunk runs, a bank that learns is held alone and refuses every other
caller at once, and scoring calls share it."""
import json
import threading
import time

import numpy as np
import polars as pl
import pytest

import vantrel
from vantrel import _vantrel

FEATURES = [f"x{i}" for i in range(12)]
SPECS = json.dumps([{"name": "r", "model": {"type": "ew_ridge", "ridge": [0.1, 1, 10]}, "targets": ["y"],
                     "features": FEATURES, "halflife": 50}])


def busy(method):
    return (f"ModelBank.{method}: the bank is in use on another thread; a bank is one ordered stream and cannot "
            "learn from two places at once (concurrent `predict` calls are fine). Wait for the call to return, or "
            "give each thread its own bank.")


@pytest.fixture(scope="module")
def big():
    """A chunk that takes a good while to learn: every row solves three
    13-coefficient systems."""
    rng = np.random.default_rng(3)
    n = 200_000
    cols = {f: rng.normal(size=n) for f in FEATURES}
    cols["y"] = rng.normal(size=n)
    return pl.DataFrame(cols)


SMALL = pl.DataFrame({**{f: [0.5, 1.5] for f in FEATURES}, "y": [1.0, 2.0]})


class Background(threading.Thread):
    """Runs one call and keeps its result or its exception."""

    def __init__(self, call):
        super().__init__(daemon=True)
        self.call, self.result, self.error = call, None, None

    def run(self):
        try:
            self.result = self.call()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            self.error = e


def wait_until_held(bank, worker):
    """Returns once the worker's call holds the bank exclusively (a shared
    reader is refused), while the worker still runs."""
    while worker.is_alive():
        try:
            bank.rows_seen()
        except RuntimeError as e:
            assert str(e) == busy("rows_seen")
            return
        time.sleep(0.0005)
    pytest.fail("the learning call ended before it was seen holding the bank")


def refusals(calls):
    """The text of the RuntimeError each call raises, by name."""
    refused = {}
    for method, call in calls.items():
        with pytest.raises(RuntimeError) as e:
            call()
        refused[method] = str(e.value)
    return refused


def test_callers_are_refused_at_once_while_a_bank_learns(big):
    bank = vantrel.ModelBank(SPECS)
    fit = Background(lambda: bank.fit_predict(big))
    fit.start()
    wait_until_held(bank, fit)
    refused = refusals({"predict": lambda: bank.predict(SMALL),
                        "fit_predict": lambda: bank.fit_predict(SMALL),
                        "predict_arrow": lambda: bank.predict_arrow(SMALL),
                        "fit_predict_arrow": lambda: bank.fit_predict_arrow(SMALL),
                        "take_notices": bank.take_notices,
                        "save_json_string": bank.save_json_string,
                        "spec_names": bank.spec_names,
                        "specs_json": bank.specs_json,
                        "output_fields": bank.output_fields})
    # Refused while the learning call was still running: nobody waited for it.
    assert fit.is_alive()
    assert refused == {m: busy(m) for m in refused}
    fit.join()
    assert fit.error is None
    assert len(fit.result[0]) == big.height
    # The refusals left the flag as it was: the bank is free again.
    assert bank.rows_seen() == big.height
    assert bank.fit_predict(SMALL)[0].len() == 2
    assert isinstance(bank.take_notices(), list)


def test_a_learning_call_is_refused_while_a_scoring_call_runs(big):
    bank = vantrel.ModelBank(SPECS)
    bank.fit_predict(big.slice(0, 1000))
    score = Background(lambda: bank.predict(pl.concat([big] * 5)))
    score.start()
    seen = None
    while score.is_alive() and seen is None:
        try:
            bank.take_notices()  # exclusive: refused while the scoring call shares the bank
        except RuntimeError as e:
            seen = str(e)
    score.join()
    assert score.error is None
    assert seen == busy("take_notices")
    assert bank.rows_seen() == 1000


def test_concurrent_scoring_calls_share_the_bank(big):
    bank = vantrel.ModelBank(SPECS)
    bank.fit_predict(big.slice(0, 5000))
    alone = bank.predict(big)[0]
    start = threading.Barrier(4)
    spans = []

    def score():
        start.wait()
        began = time.monotonic()
        out = bank.predict(big)[0]
        spans.append((began, time.monotonic()))
        return out

    workers = [Background(score) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert [w.error for w in workers] == [None] * 4
    assert all(w.result.equals(alone) for w in workers)
    # The calls did overlap: each began before another one ended.
    spans.sort()
    assert any(later[0] < earlier[1] for earlier, later in zip(spans, spans[1:]))
    assert bank.rows_seen() == 5000


def test_other_threads_run_while_a_chunk_is_learned(big):
    bank = vantrel.ModelBank(SPECS)
    ticks = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1

    counter = threading.Thread(target=count, daemon=True)
    counter.start()
    try:
        before = ticks[0]
        bank.fit_predict(big)
        during = ticks[0] - before
    finally:
        stop.set()
        counter.join()
    # Were the lock held for the whole chunk, the counter could only have moved
    # at the switch before the call and the one after it.
    assert during > 100_000


def test_queries_are_refused_while_a_bank_learns_and_share_it_while_it_scores(big):
    bank = vantrel.ModelBank(SPECS)
    bank.fit_predict(big.slice(0, 1000))
    queries = {"solve_failures": bank.solve_failures, "gram": lambda: bank.gram(0), "coef": lambda: bank.coef(0),
               "last_row": lambda: bank.last_row(0), "summary": lambda: bank.summary(0),
               "describe": lambda: bank.describe(0), "marginal": lambda: bank.marginal(0), "groups": bank.groups,
               "last_clocks": bank.last_clocks}
    changers = {"closed_groups": bank.closed_groups, "drop_groups": lambda: bank.drop_groups([None])}
    fit = Background(lambda: bank.fit_predict(big))
    fit.start()
    wait_until_held(bank, fit)
    refused = refusals({**queries, **changers})
    assert fit.is_alive()
    assert refused == {m: busy(m) for m in refused}
    fit.join()
    assert fit.error is None
    # While a scoring call shares the bank, the readers run and the two that
    # change it are refused. The probe is drop_groups: it holds the bank only
    # while it keeps the interpreter lock, so it can never be what refuses the
    # scoring call as that takes its borrow.
    scored = pl.concat([big] * 5)
    score = Background(lambda: bank.predict(scored))
    score.start()
    while score.is_alive():
        try:
            bank.drop_groups([None])
        except RuntimeError:
            break
    for method, call in queries.items():
        if method != "marginal":
            call()
    refused = refusals(changers)
    assert score.is_alive()
    assert refused == {m: busy(m) for m in changers}
    score.join()
    assert score.error is None
