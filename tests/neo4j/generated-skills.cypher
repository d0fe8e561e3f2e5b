// $n generated skills for load tests and benchmarks (parameters $n and $prefix): ids
// $prefix + "1" .. $prefix + $n, each with a name, title, description and a content of some
// hundred characters, and no embedding.
UNWIND range(1, $n) AS i
CREATE (:Skill {
  id: $prefix + toString(i),
  name: $prefix + 'skill-' + toString(i),
  title: 'Generated skill number ' + toString(i),
  description: 'Checks ' + toString(i % 17) + ' kinds of build output for the steps of a release ' + toString(i),
  content: '# Steps\n' + reduce(t = '', k IN range(1, 12) | t + 'Step ' + toString(k) + ': look at the log of part '
           + toString((i * k) % 97) + ' and fix what it reports. ')
})
