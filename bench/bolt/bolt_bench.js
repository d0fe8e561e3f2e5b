// In-process benchmarks (b) and (c), the official JavaScript driver, in the same form as
// bolt_bench.cc:
//
//   bolt_bench.js queries N REPS WARMUP    N sequential auto-commit `RETURN $i AS n`, one driver
//   bolt_bench.js stream ROWS REPS WARMUP  one query streaming ROWS rows of five columns
//
// WARMUP untimed queries, or one untimed stream of WARMUP rows, come first.
// session.run with the records consumed through subscribe() (the driver's fastest path; for
// (b) the awaited result, which the driver fills through the same subscription). Integers
// come back as JS numbers (disableLosslessIntegers: every value here fits), parameters go as
// Bolt integers (neo4j.int). Prints "SAMPLE <bench> js <wall s> <process CPU s>" per timed
// repetition, "CHECK ..." and "RSS <peak kB>".
'use strict'
const neo4j = require('neo4j-driver')

const QUERY = 'RETURN $i AS n'

const STREAM_QUERY = 'UNWIND range(1, $rows) AS i ' +
  'RETURN i, i*2 AS b, toString(i) AS c, i % 7 = 0 AS d, toFloat(i)/3 AS e'

// One repetition's wall-clock and process CPU seconds.
function timer () {
  const wall = process.hrtime.bigint()
  const cpu = process.cpuUsage()
  return () => {
    const used = process.cpuUsage(cpu)
    return `${(Number(process.hrtime.bigint() - wall) / 1e9).toFixed(6)} ${((used.user + used.system) / 1e6).toFixed(6)}`
  }
}

async function queries (session, n) {
  let total = 0
  for (let i = 0; i < n; i++) {
    const result = await session.run(QUERY, { i: neo4j.int(i) })
    total += result.records[0].get(0)
  }
  return total
}

// x as C's printf("%.6e") writes it (at least two exponent digits), as the other languages do.
function exponential (x) {
  const [mantissa, exponent] = x.toExponential(6).split('e')
  const sign = exponent[0] === '-' ? '-' : '+'
  return `${mantissa}e${sign}${exponent.replace(/^[+-]/, '').padStart(2, '0')}`
}

function stream (session, n) {
  let rows = 0; let sa = 0; let sb = 0; let sc = 0; let sd = 0; let se = 0
  return new Promise((resolve, reject) => {
    session.run(STREAM_QUERY, { rows: neo4j.int(n) }).subscribe({
      onNext (record) {
        rows++
        sa += record.get(0)
        sb += record.get(1)
        sc += Buffer.byteLength(record.get(2), 'utf8')
        sd += record.get(3) ? 1 : 0
        se += record.get(4)
      },
      onCompleted () { resolve(`rows=${rows} a=${sa} b=${sb} c=${sc} d=${sd} e=${exponential(se)}`) },
      onError: reject
    })
  })
}

async function main () {
  const [bench, nText, repsText, warmupText] = process.argv.slice(2)
  const n = Number(nText); const reps = Number(repsText); const warmup = Number(warmupText)
  const driver = neo4j.driver(process.env.BOLT_BENCH_URI,
    neo4j.auth.basic('neo4j', process.env.BOLT_BENCH_PASSWORD), { disableLosslessIntegers: true })
  try {
    await driver.verifyConnectivity({ database: 'neo4j' })
    const session = driver.session({ database: 'neo4j' })
    try {
      if (bench === 'queries') {
        await queries(session, warmup)
        let total = 0
        for (let k = 0; k < reps; k++) {
          const done = timer()
          total = await queries(session, n)
          console.log(`SAMPLE queries js ${done()}`)
        }
        console.log(`CHECK queries js n=${n} total=${total}`)
      } else {
        if (warmup > 0) await stream(session, warmup)
        let check = ''
        for (let k = 0; k < reps; k++) {
          const done = timer()
          check = await stream(session, n)
          console.log(`SAMPLE stream js ${done()}`)
        }
        console.log(`CHECK stream js ${check}`)
      }
    } finally {
      await session.close()
    }
  } finally {
    await driver.close()
  }
  console.log(`RSS ${process.resourceUsage().maxRSS}`)
}

main().catch((e) => { console.error(e); process.exit(1) })
